#pragma once
// The "ui-publish" thread: the one place that turns session states into window events. Every
// other thread only sends it a message and returns; it blocks on its channel until a message
// comes or the earliest deferred patch falls due, and ends when every sender is gone.

#include "kt_core/channel.hpp"
#include "kt_core/thread.hpp"
#include "kt_desktop/publish/loop.hpp"

#include <memory>

namespace kt_desktop::publish {

void publisher_thread(kt_core::Receiver<PublisherMessage> inbox, ShellEmitter& shell);

struct UiPublish {
    kt_core::Sender<PublisherMessage> sender;
    kt_core::JoinHandle thread; // the shell detaches it; tests join it
};

// Creates the unbounded channel and starts "ui-publish". When the thread cannot be started the
// sender is still returned, with its receiving end gone, so every send fails and is ignored.
UiPublish start_ui_publish(std::shared_ptr<ShellEmitter> shell);

} // namespace kt_desktop::publish
