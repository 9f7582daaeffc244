#pragma once

// The group of GNOME's keymap that the input source in use types on, kept for the
// whole run from one GSettings object of org.gnome.desktop.input-sources.
//
// A GSettings object is costly to create (dconf subscribes to its change notices over
// D-Bus) and cheap to read: dconf reads the user's database from its mmap'd file and,
// on each read, checks the shared-memory flag that dconf's writer raises when it
// replaces the database, reopening it then. So a read sees another process's change
// (the shell's switch, `gsettings set`) as soon as the writer has committed it, with
// no main loop. The change notices GSettings still queues go to a private main
// context, which each read drains so that they do not pile up. GLib's key-file back
// end (GSETTINGS_BACKEND=keyfile) instead reloads its file when its file monitor
// fires, on the context that was the thread's default when the process first used
// GSettings: this reader's context when it came first, so a read then sees a change
// a moment after the file was written.
//
// GNOME Shell records a switch of its own in "mru-sources" only while IBus runs; where
// it does not, a switch made in the shell is not seen here (a change of "sources", or
// the settings at login, are).
//
// Thread-safe: any thread may call group(); calls are serialised.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace quorvel::wayland {

class GnomeInputSources {
public:
    // None when GNOME's input-source settings ("sources", "mru-sources") are not
    // installed.
    static std::unique_ptr<GnomeInputSources> open();
    ~GnomeInputSources();
    GnomeInputSources(const GnomeInputSources&) = delete;
    GnomeInputSources& operator=(const GnomeInputSources&) = delete;

    // The group of the source in use (inputSourceGroup of the settings as they stand
    // now); none when they name no source in use.
    std::optional<std::uint32_t> group();

private:
    struct State;
    explicit GnomeInputSources(std::unique_ptr<State> state);

    std::mutex mutex_;
    std::unique_ptr<State> state_;
};

}  // namespace quorvel::wayland
