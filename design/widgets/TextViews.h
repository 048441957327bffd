#pragma once

#include "design/widgets/TextView.h"

namespace vm {

// A value: monospaced regular text at `size` pixels. No tracking, no case change.
class Readout : public TextView {
    Q_OBJECT
public:
    Readout(const QString &text, qreal size, ColorRole role, QWidget *parent = nullptr);
    qreal size() const { return m_size; }
    void setSize(qreal size);

private:
    qreal m_size;
};

// A label: monospaced semibold with 1.6 px tracking below 9.5 px and 1.9 px from there. The
// text is drawn as given; callers write labels in capitals themselves.
class Stencil : public TextView {
    Q_OBJECT
public:
    Stencil(const QString &text, qreal size, ColorRole role, QWidget *parent = nullptr);
    qreal size() const { return m_size; }
    void setSize(qreal size);
    qreal tracking() const;

private:
    qreal m_size;
};

// The label above a group of controls: 12 px semibold in inkSecondary.
class SectionLabel : public TextView {
    Q_OBJECT
public:
    explicit SectionLabel(const QString &title, QWidget *parent = nullptr);
};

// A workspace's introduction: subheadline text in inkSecondary that wraps onto as many lines
// as it needs and fills the width offered.
class WorkspaceIntro : public TextView {
    Q_OBJECT
public:
    explicit WorkspaceIntro(const QString &text, QWidget *parent = nullptr);
};

} // namespace vm
