#pragma once

#include "screens/gallery/GalleryLogic.h"

#include <QAbstractButton>
#include <QWidget>

namespace vm::gallery {

// The segmented "Media type" picker: one segment per media type, the chosen one raised.
// Its segments are buttons named "history.media.images" and "history.media.videos".
class MediaTypePicker : public QWidget {
    Q_OBJECT

public:
    static constexpr int pickerWidth = 180;
    static constexpr int pickerHeight = 22;

    explicit MediaTypePicker(QWidget *parent = nullptr);
    HistoryMediaType value() const { return m_value; }
    // Shows the value without announcing it.
    void setValue(HistoryMediaType value);
    QSize sizeHint() const override { return {pickerWidth, pickerHeight}; }

signals:
    // Only when the user picks another segment.
    void picked(vm::gallery::HistoryMediaType value);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    HistoryMediaType m_value = HistoryMediaType::images;
};

} // namespace vm::gallery
