#pragma once

#include <QString>
#include <QWidget>

class QBoxLayout;
class QHBoxLayout;
class QVBoxLayout;

namespace vm {

// The head of a model card on the Models screen: the family's symbol on its accent tile, then
// a column with the family's name, a summary, the engine's and the weights' licences and the
// licence's notice. A card adds its own parts: beside the name, below the summary, at the end
// of the column, and a column of controls on the right.
class ModelCardHeader : public QWidget {
    Q_OBJECT
public:
    struct Texts {
        QString symbol;
        QString title;
        QString summary;
        QString weightsLicence; // after "Engine: MIT · Weights: "
        QString notice;
    };

    explicit ModelCardHeader(const Texts &texts, QWidget *parent = nullptr);

    // After the name, on its line.
    void addBesideTitle(QWidget *widget);
    // Between the summary and the licences.
    void addBelowSummary(QLayout *layout);
    // After the notice.
    void addToColumn(QWidget *widget);
    // Right of the column, as high as it.
    void addTrailing(QLayout *layout);

private:
    QHBoxLayout *m_row;
    QHBoxLayout *m_titleLine;
    QVBoxLayout *m_column;
    int m_belowSummary;
};

} // namespace vm
