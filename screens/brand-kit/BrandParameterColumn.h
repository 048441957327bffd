#pragma once

// The Brand Kit's settings column, 330 px wide: FOUNDATION, VISUAL and VOICE, each edit
// stored at once, and the SEND TO STUDIO bar at its foot. Every text is bounded to its
// setting's maximum length, with a count ("n / limit") beside it: always for the two areas,
// near the limit for a line.

#include "workspace/BrandKit.h"

#include <QHash>
#include <QWidget>

class QComboBox;
class QLineEdit;
class QPushButton;

namespace vm {
class Readout;
}

namespace vm::brandkit {

class BrandParameterColumn : public QWidget {
    Q_OBJECT

public:
    static constexpr int columnWidth = 330;

    BrandParameterColumn(BrandKit &kit, QWidget *parent = nullptr);
    // Shows the values without storing them again; an editor whose text is already the
    // value keeps its cursor.
    void setValues(const BrandKitValues &kit);
    // The editor of a setting (a line edit, a text edit or a picker).
    QWidget *editor(BrandSetting setting) const { return m_editors.value(int(setting)); }

signals:
    void sendToStudio();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QWidget *field(const QString &title, BrandSetting setting);
    QWidget *area(const QString &title, BrandSetting setting);
    QWidget *colorRow(const QString &title, BrandSetting setting);
    QWidget *fontRow(const QString &title, BrandSetting setting);
    Readout *counter(BrandSetting setting);
    static void bound(QLineEdit *edit, BrandSetting setting);
    static void showCount(Readout *count, const QString &value, int limit, bool always);

    BrandKit &m_kit;
    QHash<int, QWidget *> m_editors;
    QHash<int, QWidget *> m_swatches;
    QHash<int, Readout *> m_counters; // "n / limit" of each text setting
};

} // namespace vm::brandkit
