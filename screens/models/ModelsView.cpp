/*
 * Builds the Models screen and keeps it in step with the libraries behind it. The constructor lays
 * out the header and a scrolled column, creates the image and video blocks together, and connects
 * the models' change signals before the first fill. From then on refresh() shows one block, hides
 * the other and updates the header and preset rows, while the video rows are either updated in
 * place or rebuilt when a filter changes. Disk state is read again through rescan(), which runs on
 * showing the screen and on changing category while it is visible. The models are held by
 * reference, so they must outlive the view.
 */
#include "screens/models/ModelsView.h"

#include "design/widgets/CardParts.h"
#include "design/widgets/ConsoleHeader.h"
#include "design/widgets/Hairline.h"
#include "design/widgets/TextViews.h"
#include "screens/models/ModelLibraryFacts.h"
#include "screens/models/ModelLibraryRow.h"
#include "screens/models/QwenImageModelCard.h"
#include "screens/models/VideoLibrarySetup.h"
#include "screens/models/VideoModelLibraryRow.h"
#include "screens/studio/FastImageModelCard.h"
#include "video/VideoCatalogue.h"
#include "video/VideoModelLibrary.h"
#include "workspace/FastImageStudioModel.h"
#include "workspace/PresetLibrary.h"
#include "workspace/QwenStudioModel.h"
#include "workspace/SessionModel.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QScrollArea>
#include <QShowEvent>
#include <QVBoxLayout>

namespace vm {

namespace {

constexpr int columnWidth_ = 820;

// The paper behind the screen, holding the content column at most 820 px wide, centred, 32 px
// from every edge. It measures the column at the width the column really gets, so the scroll
// area makes it as tall as its wrapped texts need.
class Page : public QWidget {
public:
    // The policy flag matters because Page has no layout of its own: for such a widget QScrollArea
    // looks at the size policy to decide whether to ask heightForWidth().
    Page()
    {
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    }

    // Takes ownership of the column through the parent link. It must run before the page is
    // measured, shown or resized, since those paths use m_column without a null check.
    void setColumn(QWidget *column)
    {
        m_column = column;
        column->setParent(this);
    }
    // At a page width of 800 the column gets 736, at 1000 it stops at 820, and below 64 it is 0
    // rather than negative.
    static int columnWidth(int width) { return std::max(0, std::min(columnLimit, width - 2 * margin)); }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override
    {
        // Measures with the same columnWidth() that placeColumn() uses. If the two differed,
        // wrapped text would be measured at one width and laid out at another, leaving rows cut
        // off or with a gap below.
        const int inner = columnWidth(width);
        const int column =
            m_column->hasHeightForWidth() ? m_column->heightForWidth(inner) : m_column->sizeHint().height();
        return column + 2 * margin;
    }
    QSize sizeHint() const override
    {
        const int width = std::min(columnLimit, m_column->sizeHint().width()) + 2 * margin;
        return {width, heightForWidth(width)};
    }
    // The width of 264 is the least the scroll area may squeeze the page to before it has to
    // scroll sideways. The height can be 0 because the real one comes from heightForWidth().
    QSize minimumSizeHint() const override { return {2 * margin + 200, 0}; }

protected:
    bool event(QEvent *event) override
    {
        // The column has no layout above it to tell: when its content changes (the other
        // category shown, the video list refilled) the page announces its new height itself,
        // or the scroll area keeps the old one and squeezes the rows.
        if (event->type() == QEvent::LayoutRequest) {
            updateGeometry();
            placeColumn();
        }
        return QWidget::event(event);
    }
    void paintEvent(QPaintEvent *) override
    {
        QPainter(this).fillRect(rect(), Palette::color(ColorRole::paper));
    }
    void resizeEvent(QResizeEvent *) override { placeColumn(); }

private:
    void placeColumn()
    {
        const int inner = columnWidth(width());
        // Centres the column: a page 1000 wide puts 820 px at x = 90. On narrow pages the left
        // offset comes to the 32 px margin, as 800 gives (800 - 736) / 2.
        m_column->setGeometry((width() - inner) / 2, margin, inner, height() - 2 * margin);
    }

    static constexpr int margin = 32;
    static constexpr int columnLimit = columnWidth_;
    QWidget *m_column = nullptr;
};

} // namespace

// Order matters here: refresh() and rebuildVideoRows() use widgets made by makeHeader(),
// makeImages() and makeVideos(), so they run last. Nothing is rescanned yet; the first showEvent()
// does that.
ModelsView::ModelsView(const ModelsScreenModels &models, QWidget *parent) : QWidget(parent), m_models(models)
{
    setObjectName(QStringLiteral("models"));
    setWindowTitle(tr("Models"));
    auto *stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);
    stack->addWidget(makeHeader());
    stack->addWidget(new Hairline(Qt::Horizontal, ColorRole::line, this));

    auto *scroll = new QScrollArea(this);
    scroll->setFocusPolicy(Qt::NoFocus); // its controls take focus, and focus scrolls them into view
    scroll->setObjectName(QStringLiteral("models.scroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    // A bar that is always present keeps the viewport's width constant. One that came and went
    // with the content would rewrap the texts and shift the centred column on a change of
    // category.
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    auto *page = new Page;
    auto *column = new QWidget;
    auto *content = new QVBoxLayout(column);
    content->setContentsMargins(0, 0, 0, 0);
    content->setSpacing(22);
    content->addWidget(new ModelLibraryFacts(models.session.hardwareProfile(), column));
    m_images = makeImages();
    content->addWidget(m_images);
    m_videos = makeVideos();
    content->addWidget(m_videos);
    content->addWidget(new ModelDownloadFootnote(column));
    // The page can be taller than its content in a high window; the stretch takes the spare height
    // so that the cards don't spread apart.
    content->addStretch(1);
    // The column goes in before setWidget(), because the scroll area then starts asking the page
    // for its size.
    page->setColumn(column);
    scroll->setWidget(page);
    stack->addWidget(scroll, 1);

    VideoModelLibrary *library = &models.videoLibrary;
    const auto rows = [this] { refreshVideoRows(); };
    // These signals change what a row says, not which rows pass: the filters depend on the
    // catalogue, the three filter values and the memory size alone. Updating in place is therefore
    // enough, with no rebuild.
    for (auto signal : {&VideoModelLibrary::operationChanged, &VideoModelLibrary::downloadedIDsChanged,
                        &VideoModelLibrary::installedRuntimesChanged, &VideoModelLibrary::hfInstalledChanged,
                        &VideoModelLibrary::installingRuntimeChanged, &VideoModelLibrary::rootURLChanged,
                        &VideoModelLibrary::tokenStoredChanged})
        connect(library, signal, this, rows);
    // Free space has its own connection because it also appears in the header, which only
    // refresh() updates.
    connect(library, &VideoModelLibrary::availableSpaceGBChanged, this, [this] {
        refresh();
        refreshVideoRows();
    });
    const auto all = [this] {
        refresh();
        refreshVideoRows();
    };
    connect(&models.presets, &PresetLibrary::changed, this, all);
    connect(&models.session, &SessionModel::changed, this, all);
    // The video screen sends the user here for a video model or engine.
    if (models.session.takeVideoModelsRequest())
        m_category = ModelLibraryCategory::videos;
    // A download, a first load (which keeps copies of the weights) or a run changes what the
    // presets take on disk.
    connect(&models.presets, &PresetLibrary::busyChanged, this, [this] {
        // Measures only once the work has ended, and only while the screen is visible. A change
        // that happens while it is hidden is picked up by the rescan on the next show.
        if (isVisible() && !m_models.presets.isBusy())
            m_models.presets.measureOnDisk();
    });
    // Runs after the category is settled, since it decides which of the two blocks is visible.
    refresh();
    rebuildVideoRows();
}

// Creates the title, the category buttons and the free-space readout with provisional contents;
// refresh() sets the real subtitle, button styles and figure.
QWidget *ModelsView::makeHeader()
{
    auto *header = new ConsoleHeader(this);
    m_title = new ConsoleTitle(tr("MODELS"), tr("IMAGE"));
    header->addItem(m_title);
    header->addItem(new ConsoleHeaderDivider);
    auto *picker = new QWidget;
    picker->setAccessibleName(tr("Model type"));
    auto *segments = new QHBoxLayout(picker);
    segments->setContentsMargins(12, 0, 12, 0);
    segments->setSpacing(0);
    m_imagesSegment = new CardButton(title(ModelLibraryCategory::images), CardButton::Style::prominent);
    m_imagesSegment->setObjectName(QStringLiteral("models.category.images"));
    m_videosSegment = new CardButton(title(ModelLibraryCategory::videos), CardButton::Style::bordered);
    m_videosSegment->setObjectName(QStringLiteral("models.category.videos"));
    for (CardButton *segment : {m_imagesSegment, m_videosSegment}) {
        // Equal fixed widths keep the header from moving when the prominent and bordered styles
        // change places.
        segment->setFixedWidth(110);
        segments->addWidget(segment);
    }
    connect(m_imagesSegment, &QAbstractButton::clicked, this,
            [this] { setCategory(ModelLibraryCategory::images); });
    connect(m_videosSegment, &QAbstractButton::clicked, this,
            [this] { setCategory(ModelLibraryCategory::videos); });
    header->addItem(picker);
    header->addFlexibleSpace(12);
    header->addItem(new ConsoleHeaderDivider);
    m_free = new Readout(QString(), 11, ColorRole::inkSecondary);
    m_free->setObjectName(QStringLiteral("models.free"));
    header->addItem(padded(m_free, QMargins(16, 0, 16, 0)));
    return header;
}

QWidget *ModelsView::makeImages()
{
    auto *images = new QWidget;
    images->setObjectName(QStringLiteral("models.images"));
    auto *list = new QVBoxLayout(images);
    list->setContentsMargins(0, 0, 0, 0);
    list->setSpacing(22);
    list->addWidget(new QwenImageModelCard(m_models.qwen, m_models.session, images));
    list->addWidget(new FastImageModelCard(m_models.fast, m_models.session, images));
    for (ModelPreset preset : allModelPresets()) {
        // The preset is captured by value because the loop variable is gone by the time a button
        // is clicked. Cancel names no preset: it goes to the library as a whole.
        ModelLibraryRow::Actions actions{[this, preset] { m_models.presets.select(preset); },
                                         [this, preset] { m_models.presets.prepare(preset); },
                                         [this] { m_models.presets.cancel(); }};
        auto *row =
            new ModelLibraryRow(preset, m_models.session.hardwareProfile(), std::move(actions), images);
        m_presetRows.push_back(row);
        list->addWidget(row);
    }
    return images;
}

// Builds the fixed part of the video block, then leaves an empty inner layout for the rows.
QWidget *ModelsView::makeVideos()
{
    auto *videos = new QWidget;
    videos->setObjectName(QStringLiteral("models.videos"));
    auto *list = new QVBoxLayout(videos);
    list->setContentsMargins(0, 0, 0, 0);
    list->setSpacing(22);
    list->addWidget(new VideoLibrarySetup(m_models.videoLibrary, m_models.session, videos));

    auto *filters = new QHBoxLayout;
    m_search = new QLineEdit(videos);
    m_search->setObjectName(QStringLiteral("models.search"));
    m_search->setPlaceholderText(tr("Search video models"));
    m_search->setClearButtonEnabled(true);
    m_search->setMaximumWidth(260);
    filters->addWidget(m_search, 1);
    m_family = new QComboBox(videos);
    m_family->setObjectName(QStringLiteral("models.family"));
    m_family->setAccessibleName(tr("Family"));
    m_family->setMaximumWidth(190);
    // Each entry pairs a visible text with a key in its item data. The handlers read only the key,
    // so translating the text does not affect the filtering.
    m_family->addItem(tr("All families"), allFilter);
    // Families come from the whole catalogue rather than from the filtered models, so narrowing
    // one filter never removes choices from this one.
    for (const QString &family : videoFamilyItems(videoModelCatalogue()))
        m_family->addItem(family, family);
    filters->addWidget(m_family, 1);
    m_fit = new QComboBox(videos);
    m_fit->setObjectName(QStringLiteral("models.compatibility"));
    m_fit->setAccessibleName(tr("Compatibility"));
    m_fit->setMaximumWidth(220);
    m_fit->addItem(tr("All compatibility"), allFilter);
    m_fit->addItem(tr("Recommended"), QStringLiteral("recommended"));
    m_fit->addItem(tr("Experimental · Try anyway"), QStringLiteral("experimental"));
    m_fit->addItem(tr("Unsupported on this computer"), QStringLiteral("unsupported"));
    filters->addWidget(m_fit, 1);
    filters->addStretch(1);
    list->addLayout(filters);
    // Each edit, the clear button included, rebuilds the list at once.
    connect(m_search, &QLineEdit::textChanged, this, [this](const QString &text) {
        m_videoSearch = text;
        rebuildVideoRows();
    });
    // activated() is emitted for a choice by the user, not for an index set in code.
    connect(m_family, &QComboBox::activated, this, [this] {
        m_videoFamily = m_family->currentData().toString();
        rebuildVideoRows();
    });
    connect(m_fit, &QComboBox::activated, this, [this] {
        m_videoFit = m_fit->currentData().toString();
        rebuildVideoRows();
    });

    // The rows have a layout of their own so that they can be replaced while the library card and
    // filters above stay put.
    m_videoList = new QVBoxLayout;
    m_videoList->setSpacing(22);
    list->addLayout(m_videoList);
    return videos;
}

// Choosing the current category again does nothing, so it costs no rescan. While the screen is
// hidden only the display changes, because showEvent() will rescan anyway.
void ModelsView::setCategory(ModelLibraryCategory category)
{
    if (category == m_category)
        return;
    m_category = category;
    refresh();
    if (isVisible())
        rescan();
}

void ModelsView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Spontaneous show events come from the window system, for example when a minimised window is
    // restored, and cause no rescan.
    if (!event->spontaneous())
        rescan();
}

// Rescans every library whichever category is showing, so both blocks are brought up to date
// together.
void ModelsView::rescan()
{
    ++m_rescans;
    m_models.presets.measureOnDisk();
    m_models.videoLibrary.refresh();
    m_models.qwen.library().refresh();
    m_models.fast.library().refresh();
}

void ModelsView::refresh()
{
    const bool images = m_category == ModelLibraryCategory::images;
    m_title->setSubtitle(images ? tr("IMAGE") : tr("VIDEO"));
    m_imagesSegment->setStyle(images ? CardButton::Style::prominent : CardButton::Style::bordered);
    m_videosSegment->setStyle(images ? CardButton::Style::bordered : CardButton::Style::prominent);
    // Hiding one block and showing the other changes the column's height; the resulting layout
    // request reaches Page::event(), which announces the new height.
    m_images->setVisible(images);
    m_videos->setVisible(!images);
    m_free->setText(freeSpaceReadout(m_models.videoLibrary.availableSpaceGB()));
    for (ModelLibraryRow *row : m_presetRows) {
        // All rows receive the same work state, and only the one whose preset matches the
        // selection is marked as selected.
        row->setState(row->preset() == m_models.presets.selectedPreset(), m_models.presets.workState());
        row->setBytesOnDisk(m_models.presets.bytesOnDisk(row->preset()));
    }
}

void ModelsView::rebuildVideoRows()
{
    for (VideoModelLibraryRow *row : m_videoRows) {
        // Deletion waits for the event loop, so the old rows are hidden at once: a layout gives
        // hidden widgets no room, and old and new rows don't appear together.
        row->hide();
        row->deleteLater();
    }
    // Cleared straight away so that refreshVideoRows() can't reach a row that is waiting to be
    // deleted.
    m_videoRows.clear();
    const std::vector<VideoModel> models =
        filteredVideoModels(videoModelCatalogue(), m_videoFamily, m_videoFit, m_videoSearch,
                            memoryGB(m_models.session.hardwareProfile()));
    // Rows are added in the order the filter returns, which is the order on screen. If no model
    // passes, the list stays empty.
    for (const VideoModel &model : models) {
        auto *row = new VideoModelLibraryRow(m_models, model, m_videos);
        m_videoRows.push_back(row);
        m_videoList->addWidget(row);
    }
}

// Keeps the existing widgets, and so their order and keyboard focus, while a download reports its
// changes.
void ModelsView::refreshVideoRows()
{
    for (VideoModelLibraryRow *row : m_videoRows)
        row->refresh();
}

} // namespace vm
