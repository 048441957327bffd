/*
 * Supplies ready-made kinds of text view, each choosing its font from Typography and leaving
 * layout and drawing to TextView. The two sized kinds remember the size they were asked for and
 * rebuild their font when it changes.
 */
#include "design/widgets/TextViews.h"

#include "design/Typography.h"

namespace vm {

Readout::Readout(const QString &text, qreal size, ColorRole role, QWidget *parent)
    : TextView(text, Typography::readout(size), role, parent), m_size(size)
{
}

void Readout::setSize(qreal size)
{
    // setTextFont() ignores an equal font, so setting the same size again causes no new layout.
    m_size = size;
    setTextFont(Typography::readout(size));
}

Stencil::Stencil(const QString &text, qreal size, ColorRole role, QWidget *parent)
    : TextView(text, Typography::stencil(size), role, parent), m_size(size)
{
}

void Stencil::setSize(qreal size)
{
    // tracking() is computed from this value, so it must change together with the font.
    m_size = size;
    setTextFont(Typography::stencil(size));
}

// The font keeps its spacing in 1/64 px; the design value is the one asked for.
qreal Stencil::tracking() const
{
    return Typography::stencilTracking(m_size);
}

SectionLabel::SectionLabel(const QString &title, QWidget *parent)
    : TextView(title, Typography::system(12, QFont::DemiBold), ColorRole::inkSecondary, parent)
{
}

WorkspaceIntro::WorkspaceIntro(const QString &text, QWidget *parent)
    : TextView(text, Typography::subheadline(), ColorRole::inkSecondary, parent)
{
    setWordWrap(true);
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // Has to come after setWordWrap(), which installs a policy of its own with a Preferred width.
    // A later change of the wrap flag would replace this one.
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Minimum);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

} // namespace vm
