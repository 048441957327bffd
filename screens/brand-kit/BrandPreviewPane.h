#pragma once

// The right-hand side of the Brand Kit screen: the brand as it stands while it is edited (a
// hero banner in its colours, its palette, its type and voice, the generation direction).
// Read-only; redrawn from the values it is given.

#include "workspace/BrandKit.h"

#include <QWidget>

class QLabel;
class QScrollArea;

namespace vm {

class Readout;
class TextView;

namespace brandkit {

class Swatch;

// The hero banner: a gradient from the primary to the secondary colour, an accent disc, the
// name at the top-left and the tagline in the heading font at the bottom-left. 260 px high.
class BrandHeroPreview : public QWidget {
    Q_OBJECT

public:
    static constexpr int heroHeight = 260;
    explicit BrandHeroPreview(QWidget *parent = nullptr);
    void setValues(const BrandKitValues &kit);
    const BrandKitValues &values() const { return m_kit; }
    // The accent disc in a banner's coordinates; it reaches above the banner.
    static QRectF discRect();
    QStringList taglineLines() const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    BrandKitValues m_kit;
};

class BrandPreviewPane : public QWidget {
    Q_OBJECT

public:
    explicit BrandPreviewPane(QWidget *parent = nullptr);
    void setValues(const BrandKitValues &kit);

    BrandHeroPreview *hero() const { return m_hero; }
    QString directionText() const;

private:
    QScrollArea *m_scroll;
    BrandHeroPreview *m_hero;
    std::array<Swatch *, 3> m_swatches{};
    std::array<Readout *, 3> m_swatchReadouts{};
    TextView *m_specimen;
    Readout *m_headingName;
    Readout *m_bodyName;
    TextView *m_voice;
    QLabel *m_direction;
};

} // namespace brandkit
} // namespace vm
