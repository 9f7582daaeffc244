#include "Quorvel_Companion/server/settings_writer.h"

#include "kit/dispatch/task_pool.h"

namespace quorvel {

std::shared_ptr<SettingsWriter> SettingsWriter::create(std::shared_ptr<UserDefaults> defaults) {
    return std::shared_ptr<SettingsWriter>(new SettingsWriter(std::move(defaults)));
}

void SettingsWriter::setUInt32(const std::string& key, std::uint32_t value) {
    if (!defaults_) return;
    {
        std::lock_guard lock(mutex_);
        waiting_[key] = value;
    }
    // The task holds the writer, so a write handed over goes ahead even if its owner
    // is gone by then.
    TaskPool::run([self = shared_from_this()] { self->writeWaiting(); });
}

void SettingsWriter::writeWaiting() {
    std::lock_guard write(writing_);
    std::map<std::string, std::uint32_t> values;
    {
        std::lock_guard lock(mutex_);
        values.swap(waiting_);
    }
    // A failed write is logged by the store; the value stays in its memory.
    for (const auto& [key, value] : values) (void)defaults_->setUInt32(key, value);
}

void SettingsWriter::flush() {
    writeWaiting();
}

}  // namespace quorvel
