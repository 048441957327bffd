#pragma once

#include <QAbstractButton>
#include <QWidget>

namespace vm {

class Stencil;

// The header of a DisclosureGroup: an arrow (right when collapsed, down when expanded) in
// inkMuted and the title as a 10 px stencil in inkMuted, inkFaint while disabled.
class DisclosureHeader : public QAbstractButton {
    Q_OBJECT

public:
    explicit DisclosureHeader(const QString &title, QWidget *parent = nullptr);
    Stencil *titleView() const { return m_title; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    Stencil *m_title;
};

// A titled group whose content shows only while it is expanded, 7 px below the header. It
// starts collapsed; whether it is expanded is view state only.
class DisclosureGroup : public QWidget {
    Q_OBJECT

public:
    static constexpr int contentGap = 7;

    // Takes ownership of `content`.
    DisclosureGroup(const QString &title, QWidget *content, QWidget *parent = nullptr);

    void setTitle(const QString &title);
    QString title() const;
    Stencil *titleView() const { return m_header->titleView(); }
    DisclosureHeader *header() const { return m_header; }
    QWidget *content() const { return m_content; }
    bool isExpanded() const { return m_header->isChecked(); }
    void setExpanded(bool expanded);

private:
    DisclosureHeader *m_header;
    QWidget *m_content;
};

} // namespace vm
