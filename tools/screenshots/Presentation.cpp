#include "design/Animations.h"
#include "design/InstrumentStyle.h"
#include "design/Typography.h"
#include "shell/MainWindow.h"
#include "shell/ModuleRail.h"
#include "tools/screenshots/Shot.h"

#include <QApplication>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>

namespace vm::screenshots {

QSize windowMinimumSize()
{
    return MainWindow::minimumContentSize;
}

QSize windowDefaultSize()
{
    return MainWindow::defaultSize;
}

QSize placedSize(Placement placement, QSize window)
{
    switch (placement) {
    case Placement::screen:
        // The rail and the hairline right of it.
        return window - QSize(ModuleRail::railWidth + 1, 0);
    case Placement::window:
        return window;
    case Placement::alone:
        break;
    }
    return {};
}

void prepareShotEnvironment(const QString &runtime)
{
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Qt wants a private runtime folder; a machine without a desktop session has none.
    if (!qEnvironmentVariableIsSet("XDG_RUNTIME_DIR"))
        qputenv("XDG_RUNTIME_DIR", runtime.toUtf8());
    // As the application does: the FFmpeg media backend, not GStreamer's.
    if (!qEnvironmentVariableIsSet("QT_MEDIA_BACKEND"))
        qputenv("QT_MEDIA_BACKEND", "ffmpeg");
}

bool applyProgramLook()
{
    QApplication::setStyle(new InstrumentStyle);
    const bool fonts = Typography::registerFonts();
    Typography::applyApplicationFont();
    return fonts;
}

void settleLayouts()
{
    // A layout request climbs the tree one posted event per level.
    for (int level = 0; level < 32; ++level)
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QApplication::processEvents();
}

std::unique_ptr<QWidget> present(const Shot &shot, QSize size, bool animate)
{
    Animations::setEnabled(animate && shot.settleMilliseconds > 0);
    std::unique_ptr<QWidget> widget(shot.make());
    widget->setAttribute(Qt::WA_DontShowOnScreen);
    widget->show();
    if (!size.isValid())
        size = shot.size;
    if (size.isValid())
        widget->resize(size);
    else
        widget->adjustSize();
    // adjustSize() measures wrapped text at the natural width; measure it at the real one. A
    // view placed in the window keeps the window's size.
    if (shot.placement == Placement::alone && widget->hasHeightForWidth())
        widget->resize(widget->width(), std::max(widget->height(), widget->heightForWidth(widget->width())));
    settleLayouts();
    if (shot.then) {
        shot.then(*widget);
        QApplication::processEvents();
    }
    if (shot.settleMilliseconds > 0) {
        QEventLoop wait;
        QTimer::singleShot(shot.settleMilliseconds, &wait, &QEventLoop::quit);
        wait.exec();
    }
    settleLayouts();
    return widget;
}

} // namespace vm::screenshots
