#pragma once

// Small views of the Image Edit screen: the source thumbnail, the dashed "choose an image"
// button, the model menu's label, the run button and the metadata bar's fields.

#include "core/ModelPreset.h"
#include "design/Palette.h"

#include <QAbstractButton>
#include <QImage>
#include <QWidget>

namespace vm {

class TextView;

// A picture filling a fixed frame with its aspect kept (cropped), in a rounded clip.
class SourceThumbnail : public QWidget {
    Q_OBJECT
public:
    SourceThumbnail(QSize size, qreal radius, QWidget *parent = nullptr);
    void setImage(const QImage &image);
    QSize sizeHint() const override { return m_size; }
    QSize minimumSizeHint() const override { return m_size; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QSize m_size;
    qreal m_radius;
    QImage m_image;
};

// The empty source card's button: the well under a dashed frame, a symbol and two lines.
class SourceDropPrompt : public QAbstractButton {
    Q_OBJECT
public:
    explicit SourceDropPrompt(QWidget *parent = nullptr);
    QSize sizeHint() const override { return {200, 100}; }
    QSize minimumSizeHint() const override { return {120, 100}; }

protected:
    void paintEvent(QPaintEvent *event) override;
};

// The model menu's label (a tile with the preset's symbol, its name and summary, and the
// up-down chevron); a click opens the menu of the SDXL-class presets.
class EditModelMenu : public QAbstractButton {
    Q_OBJECT
public:
    explicit EditModelMenu(QWidget *parent = nullptr);
    ModelPreset preset() const { return m_preset; }
    void setPreset(ModelPreset preset);
    QSize sizeHint() const override { return {240, 42}; }
    QSize minimumSizeHint() const override { return {120, 42}; }

signals:
    void presetChosen(vm::ModelPreset preset);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void openMenu();
    ModelPreset m_preset = ModelPreset::sdxlTurbo;
};

// The run button: bold text with a symbol, in paper on the accent fill; faint when disabled.
class ProminentButton : public QAbstractButton {
    Q_OBJECT
    Q_PROPERTY(QString title READ title)
public:
    ProminentButton(const QString &symbol, QWidget *parent = nullptr);
    const QString &title() const { return m_title; }
    void setTitle(const QString &title);
    QSize sizeHint() const override { return {200, 36}; }
    QSize minimumSizeHint() const override { return {120, 36}; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_symbol;
    QString m_title;
};

// A labelled value of the metadata bar: a 9 px semibold monospaced label over a caption-sized
// monospaced value cut in the middle.
class MetadataField : public QWidget {
    Q_OBJECT
public:
    explicit MetadataField(const QString &label, QWidget *parent = nullptr);
    TextView *valueView() const { return m_value; }
    void setValue(const QString &value);

private:
    TextView *m_value;
};

} // namespace vm
