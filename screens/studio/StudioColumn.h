#pragma once

#include <QAbstractButton>
#include <QWidget>

#include <vector>

class QScrollArea;
class QVBoxLayout;

namespace vm {

class DisclosureGroup;
class PromptBox;
class Readout;
class RunButton;
class SessionModel;
class StudioModel;
class TextView;

namespace studio {

class SamplerSection;

// The word meter under the prompt: a 2 px bar (track in line, fill in inkFaint) and the
// "<n> / 77 TOK" readout, 8 px apart.
class WordMeterView : public QWidget {
    Q_OBJECT

public:
    explicit WordMeterView(QWidget *parent = nullptr);
    void set(double fraction, const QString &text);
    double fraction() const { return m_fraction; }
    Readout *readout() const { return m_readout; }

private:
    class Bar;
    Bar *m_bar;
    Readout *m_readout;
    double m_fraction = 0;
};

// The red age-guard warning: the triangle and the sentence, wrapping as far as it needs.
class AgeGuardWarning : public QWidget {
    Q_OBJECT

public:
    explicit AgeGuardWarning(QWidget *parent = nullptr);
    TextView *textView() const { return m_text; }

private:
    TextView *m_text;
};

// The prompt, its warning and meter, and the negative prompt in a disclosure group.
class ConditioningSection : public QWidget {
    Q_OBJECT

public:
    explicit ConditioningSection(StudioModel &root, QWidget *parent = nullptr);
    PromptBox *prompt() const { return m_prompt; }
    AgeGuardWarning *warning() const { return m_warning; }
    WordMeterView *meter() const { return m_meter; }
    DisclosureGroup *negativeGroup() const { return m_negativeGroup; }
    PromptBox *negativePrompt() const { return m_negative; }

private:
    void refresh();

    StudioModel &m_root;
    PromptBox *m_prompt;
    AgeGuardWarning *m_warning;
    WordMeterView *m_meter;
    PromptBox *m_negative;
    DisclosureGroup *m_negativeGroup;
};

// One lineage row: the lamp, "…" and the seed's last digits, and the size; the whole row
// takes clicks.
class LineageRowView : public QAbstractButton {
    Q_OBJECT
    Q_PROPERTY(bool current READ isCurrent)

public:
    explicit LineageRowView(QWidget *parent = nullptr);
    void set(const QString &id, const QString &seed, const QString &size, bool current);
    const QString &recordID() const { return m_id; }
    bool isCurrent() const { return m_current; }
    Readout *seedView() const { return m_seed; }
    Readout *sizeView() const { return m_size; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_id;
    bool m_current = false;
    Readout *m_seed;
    Readout *m_size;
};

// The four newest records of the history, or "no runs yet".
class LineageSection : public QWidget {
    Q_OBJECT

public:
    LineageSection(StudioModel &studio, SessionModel &session, QWidget *parent = nullptr);
    const std::vector<LineageRowView *> &rows() const { return m_rows; }
    Readout *emptyView() const { return m_empty; }

private:
    void refresh();

    StudioModel &m_root;
    SessionModel &m_session;
    QVBoxLayout *m_list;
    QWidget *m_emptyRow;
    Readout *m_empty;
    std::vector<LineageRowView *> m_rows;
};

// The foot of the column: at most one status line and RUN or CANCEL. It registers no
// shortcut: the application's Generate command owns Command-Return in the Studio.
class RunBar : public QWidget {
    Q_OBJECT

public:
    RunBar(StudioModel &studio, SessionModel &session, QWidget *parent = nullptr);
    Readout *status() const { return m_status; }
    RunButton *button() const { return m_button; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void refresh();

    StudioModel &m_root;
    SessionModel &m_session;
    Readout *m_status;
    RunButton *m_button;
};

// The Studio's left column: the three numbered sections scrolling above the fixed run bar.
class ParameterColumn : public QWidget {
    Q_OBJECT

public:
    static constexpr int columnWidth = 330;

    ParameterColumn(StudioModel &studio, SessionModel &session, QWidget *parent = nullptr);
    QScrollArea *scrollArea() const { return m_scroll; }
    ConditioningSection *conditioning() const { return m_conditioning; }
    SamplerSection *sampler() const { return m_sampler; }
    LineageSection *lineage() const { return m_lineage; }
    RunBar *runBar() const { return m_runBar; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QScrollArea *m_scroll;
    ConditioningSection *m_conditioning;
    SamplerSection *m_sampler;
    LineageSection *m_lineage;
    RunBar *m_runBar;
};

// The column's scroll area: no background of its own, a thin scroll bar.
QScrollArea *makeColumnScrollArea(QWidget *content);

} // namespace studio
} // namespace vm
