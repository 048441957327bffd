#pragma once

#include "core/GenerationRecord.h"
#include "core/VideoTypes.h"
#include "workspace/RecordListModel.h"

namespace vm {

// The image history (Studio, Qwen and Fast DiT renders alike), newest first.
class ImageHistoryModel final : public RecordListModel<GenerationRecord> {
    Q_OBJECT

public:
    using RecordListModel::RecordListModel;

signals:
    // After any change of the records.
    void changed();

private:
    void recordsChanged() override { emit changed(); }
};

// The video history, newest first.
class VideoHistoryModel final : public RecordListModel<VideoGenerationRecord> {
    Q_OBJECT

public:
    using RecordListModel::RecordListModel;

signals:
    void changed();

private:
    void recordsChanged() override { emit changed(); }
};

} // namespace vm
