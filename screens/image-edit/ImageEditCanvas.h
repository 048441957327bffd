#pragma once

#include "design/widgets/CanvasBackdrop.h"

#include <QImage>

class QPainter;
class QPushButton;
class QTimer;

namespace vm {

class ActivitySpinner;
class GenerativeImageEditor;
class MetadataField;
class TextView;

// The picture, fitted with margins, rounded, outlined and shadowed; while the editor works, a
// dark veil over it with a spinner and the status line.
class EditPicture : public QWidget {
    Q_OBJECT
public:
    explicit EditPicture(QWidget *parent = nullptr);
    void present(const QImage &image, bool busy, const QString &status);
    // Where the picture lies inside the widget.
    QRectF pictureRect() const;
    const QString &statusText() const { return m_status; }
    bool isBusy() const { return m_busy; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void paintVeil(QPainter &painter, const QRectF &target);

    QImage m_image;
    bool m_busy = false;
    QString m_status;
    int m_spin = 0;
    QTimer *m_timer;
};

// The right side of the Image Edit screen: the backdrop, the picture or the empty state, and
// the metadata bar under a picture, following the editor's changes. Files dropped anywhere on
// it load into the editor.
class ImageEditCanvas : public CanvasBackdrop {
    Q_OBJECT
public:
    explicit ImageEditCanvas(GenerativeImageEditor &editor, QWidget *parent = nullptr);

protected:
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragMoveEvent(QDragMoveEvent *event) override;
    void dropEvent(QDropEvent *event) override;

private:
    void refresh();

    GenerativeImageEditor &m_editor;
    EditPicture *m_picture;
    QWidget *m_empty;
    QWidget *m_bar;
    MetadataField *m_file;
    MetadataField *m_state;
    QPushButton *m_original;
    QPushButton *m_export;
};

} // namespace vm
