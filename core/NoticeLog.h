#pragma once
// The run's notices as lines of its log, where the window and the command line show them.

#include <string>

#include "core/LogSink.h"
#include "core/RunEvents.h"

namespace velmora {

class NoticeLog final : public RunObserver {
public:
    explicit NoticeLog(LogSink& log) : FLog(log) {}
    void OnNotice(const Notice& notice) override {
        const std::string line = NoticeLine(notice);
        if (!line.empty()) FLog.AppendLine(line);
    }

private:
    LogSink& FLog;
};

}  // namespace velmora
