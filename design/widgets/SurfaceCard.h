#pragma once

#include <QWidget>

namespace vm {

// The card surface: a panel fill with 4 px rounded corners behind the content and a 1 px
// outline of the same shape over it (inkSecondary when emphasized, line otherwise). It adds
// no inset: the content brings its own padding, and the card takes exactly its size.
class SurfaceCard : public QWidget {
    Q_OBJECT
public:
    // Takes ownership of `content`.
    explicit SurfaceCard(QWidget *content, QWidget *parent = nullptr);

    QWidget *content() const { return m_content; }

    bool isEmphasized() const { return m_emphasized; }
    void setEmphasized(bool emphasized);

    static constexpr qreal cornerRadius = 4;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    QWidget *m_content;
    QWidget *m_outline;
    bool m_emphasized = false;
};

} // namespace vm
