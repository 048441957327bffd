#pragma once

#include "design/Palette.h"

#include <QAbstractButton>
#include <QImage>
#include <QWidget>

#include <vector>

class QHBoxLayout;
class QScrollArea;

namespace vm {

class Readout;
class Stencil;
class TextView;

namespace qwen {

// One reference: the picture cropped to a 52 × 52 square with a line border (the well colour
// until it has loaded, or for a file that cannot be read) and a remove button that overhangs
// its top-right corner. The picture is decoded scaled, off the GUI thread, by the shared
// thumbnail service; a result that arrives after the thumb changed its file or was removed is
// dropped.
class ReferenceThumb : public QWidget {
    Q_OBJECT

public:
    static constexpr int side = 52;

    explicit ReferenceThumb(const QString &path, QWidget *parent = nullptr);
    ~ReferenceThumb() override;

    const QString &path() const { return m_path; }
    void setPath(const QString &path);
    const QImage &image() const { return m_image; }
    bool isLoading() const { return m_loading; }
    QAbstractButton *removeButton() const { return m_remove; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

signals:
    void removeRequested(const QString &path);
    void loadEnded();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void load();

    QString m_path;
    QImage m_image;
    bool m_loading = false;
    QAbstractButton *m_remove;
};

// The add button: "plus" and "Add reference…" (11.5 px, inkSecondary) across the width,
// 26 px high, in a dashed line border (4 on, 3 off).
class AddReferenceButton : public QAbstractButton {
    Q_OBJECT

public:
    explicit AddReferenceButton(QWidget *parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
};

// The reference images: the header with the count and limit, the vision-weights warning,
// the thumbnails in a row that scrolls sideways, the add button and the over-limit warning.
class ReferenceStrip : public QWidget {
    Q_OBJECT

public:
    explicit ReferenceStrip(QWidget *parent = nullptr);

    // The references, the limit and whether the vision weights are on disk.
    void setReferences(const QStringList &references, int limit, bool visionWeights);

    Readout *countView() const { return m_count; }
    QWidget *visionWarning() const { return m_visionWarning; }
    QScrollArea *thumbsArea() const { return m_thumbsArea; }
    const std::vector<ReferenceThumb *> &thumbs() const { return m_thumbs; }
    AddReferenceButton *addButton() const { return m_add; }
    TextView *limitWarning() const { return m_limitWarning; }

signals:
    void addRequested();
    void removeRequested(const QString &path);

private:
    Readout *m_count;
    QWidget *m_visionWarning;
    QScrollArea *m_thumbsArea;
    QHBoxLayout *m_thumbsRow;
    std::vector<ReferenceThumb *> m_thumbs;
    AddReferenceButton *m_add;
    TextView *m_limitWarning;
};

// A caption-sized note in a colour, with an optional symbol before it, wrapping as far as it needs.
QWidget *makeNote(const QString &symbol, const QString &text, ColorRole role, TextView **textView = nullptr);

} // namespace qwen
} // namespace vm
