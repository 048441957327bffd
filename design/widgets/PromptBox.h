#pragma once

#include <QWidget>

class QPlainTextEdit;

namespace vm {

class TextView;

// A multi-line editor on the well colour with a 1 px line border inside its edge, at least
// `minimumHeight` px high. The editor (12.5 px, ink, no background of its own) is inset 7 px;
// the placeholder wraps within the box, shows only while the text is exactly empty (a single
// space hides it) and lets every click through to the editor. Edits by the user are reported through
// textEdited(); setText() shows a model's value without reporting it and leaves an editor
// that already shows that text alone, so its cursor and undo history survive.
class PromptBox : public QWidget {
    Q_OBJECT

public:
    static constexpr int editorInset = 7;

    PromptBox(const QString &placeholder, int minimumHeight, const QString &accessibleName,
              QWidget *parent = nullptr);

    QString text() const;
    void setText(const QString &text);
    QPlainTextEdit *editor() const { return m_editor; }
    // Null without a placeholder.
    TextView *placeholderView() const { return m_placeholder; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

signals:
    void textEdited(const QString &text);

protected:
    void paintEvent(QPaintEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void updatePlaceholder();

    QPlainTextEdit *m_editor;
    TextView *m_placeholder = nullptr;
    int m_minimumHeight;
    bool m_syncing = false;
};

} // namespace vm
