#pragma once

// The facts at the top of the Models screen (this computer, the engine's memory budget, offline
// after setup) and the download note at its foot. They only format the hardware profile.

#include "core/HardwareProfile.h"

#include <QWidget>

class QBoxLayout;

namespace vm {

class TextView;

// One fact as a card: a symbol, a title and a detail line.
class ModelFact : public QWidget {
    Q_OBJECT
public:
    ModelFact(const QString &symbol, const QString &title, const QString &detail, QWidget *parent = nullptr);
    TextView *titleView() const { return m_title; }
    TextView *detailView() const { return m_detail; }

private:
    TextView *m_title;
    TextView *m_detail;
};

// The three facts side by side when they fit, else one above the other.
class ModelLibraryFacts : public QWidget {
    Q_OBJECT
public:
    explicit ModelLibraryFacts(const MacHardwareProfile &profile, QWidget *parent = nullptr);
    ModelFact *hardware() const { return m_hardware; }
    ModelFact *budget() const { return m_budget; }
    bool isRow() const;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void arrange();
    QBoxLayout *m_layout;
    ModelFact *m_hardware;
    ModelFact *m_budget;
    ModelFact *m_offline;
};

class ModelDownloadFootnote : public QWidget {
    Q_OBJECT
public:
    explicit ModelDownloadFootnote(QWidget *parent = nullptr);
};

} // namespace vm
