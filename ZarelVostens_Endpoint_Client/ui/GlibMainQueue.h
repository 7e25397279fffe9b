// The main queue: tasks run on the thread of the default GLib main loop.
#pragma once
#include "zvsettings/TaskQueue.h"

namespace zvsettings {

class GlibMainQueue : public TaskQueue {
public:
    // Safe from any thread; the task runs on a later turn of the main loop.
    void post(Task task) override;
};

}  // namespace zvsettings
