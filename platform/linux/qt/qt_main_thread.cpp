#include "platform/linux/qt/qt_main_thread.h"

#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <QTimer>

namespace quorvel {

QtMainThread::QtMainThread() : context_(std::make_unique<QObject>()) {}

QtMainThread::~QtMainThread() = default;

void QtMainThread::post(Task task) {
    if (!task) return;
    // Queued calls to one receiver are delivered in the order they were posted.
    QMetaObject::invokeMethod(context_.get(), std::move(task), Qt::QueuedConnection);
}

void QtMainThread::postAfter(std::chrono::milliseconds delay, Task task) {
    if (!task) return;
    // The timer is started on the main thread itself: a timer started on a thread
    // without an event loop would never fire.
    QObject* context = context_.get();
    post([context, delay, task = std::move(task)]() mutable {
        QTimer::singleShot(delay, Qt::PreciseTimer, context, std::move(task));
    });
}

bool QtMainThread::isCurrent() const {
    return QThread::currentThread() == context_->thread();
}

}  // namespace quorvel
