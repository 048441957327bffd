#pragma once

// The Brand Kit screen: a header with COPY and EXPORT, the settings column with SEND TO
// STUDIO, and the preview. The settings live in the application's settings; the outputs are
// the clipboard, the exported file and the Studio's prompt. A keystroke updates the field, the
// swatch and the header; the preview (which lays out every text again) follows on the next
// frame, once for all the keys of that frame.

#include "workspace/BrandKit.h"

#include <QWidget>

#include <functional>

namespace vm {

class ConsoleHeaderButton;
class ConsoleTitle;
class FrameCoalescer;
class SessionModel;

namespace brandkit {
class BrandParameterColumn;
class BrandPreviewPane;
} // namespace brandkit

class BrandKitView : public QWidget {
    Q_OBJECT

public:
    static constexpr int copiedMilliseconds = 1500;

    // `usePrompt` hands a prompt to the Studio.
    BrandKitView(SessionModel &session, std::function<void(const QString &prompt)> usePrompt,
                 QWidget *parent = nullptr);

    BrandKit &kit() { return m_kit; }
    bool didCopy() const { return m_didCopy; }
    QString generationPrompt() const { return vm::generationPrompt(m_kit.values()); }

    // COPY: the generation prompt on the clipboard; the button reads COPIED for a moment
    // counted from this press.
    void copyPrompt();
    // EXPORT: asks where, then writes the kit; a failed write is shown in the root alert.
    void exportJSON();
    // SEND TO STUDIO: the campaign prompt into the Studio, then the Studio on screen.
    void sendToStudio();

    // For tests: how long COPIED stays.
    void setCopiedDuration(int milliseconds) { m_copiedDuration = milliseconds; }
    brandkit::BrandParameterColumn *column() const { return m_column; }
    brandkit::BrandPreviewPane *preview() const { return m_preview; }
    // How many times the preview was redrawn from the settings: at most once a frame, however
    // fast the keys come.
    int previewUpdates() const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void refresh();

    SessionModel &m_session;
    std::function<void(const QString &prompt)> m_usePrompt;
    BrandKit m_kit;
    bool m_didCopy = false;
    int m_copiedDuration = copiedMilliseconds;
    ConsoleTitle *m_title;
    ConsoleHeaderButton *m_copy;
    ConsoleHeaderButton *m_copied;
    brandkit::BrandParameterColumn *m_column;
    brandkit::BrandPreviewPane *m_preview;
    FrameCoalescer *m_previewFrames;
};

} // namespace vm
