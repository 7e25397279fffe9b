// Test helpers over the settings application's queues.
#pragma once
#include "zvsettings/Config.h"
#include "zvsettings/SettingsApp.h"
#include "zvsettings/TaskQueue.h"

namespace zvsettings {

// Runs both queues until neither has work left.
inline void SettleQueues(ManualQueue& mainQueue, SerialQueue& fileQueue) {
    for (;;) {
        fileQueue.drain();
        if (mainQueue.runPending() == 0) {
            fileQueue.drain();
            if (mainQueue.empty()) return;
        }
    }
}

// A flip of the switch: through the binding, as the window does.
inline void FlipSwitch(SettingsApp& app, bool on) {
    app.configBinding().member(&Config::log).member(&Config::Log::enable).set(on);
}

}  // namespace zvsettings
