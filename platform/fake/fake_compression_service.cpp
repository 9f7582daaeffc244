/*
 * Compresses nothing: settings and frames are written to a record, and each output is a few fixed
 * bytes handed to the handler before the call returns. makeSession() shares that record between
 * the service and the new session, so sessions() still reports on a session already destroyed. The
 * service's mutex guards the records and each session's refinement count. Sessions refer back to
 * the service, which must outlive them.
 */
#include "platform/fake/fake_compression_service.h"

namespace quorvel {

class FakeCompressionSession final : public CompressionSession {
public:
    FakeCompressionSession(FakeCompressionService& owner,
                           std::shared_ptr<FakeCompressionService::SessionRecord> r)
        : owner_(owner), record_(std::move(r)) {}

    bool setRealTime(bool on) override {
        return edit([&] { record_->realTime = on; });
    }
    bool setProfileLevel(H264ProfileLevel) override { return true; }
    bool setAllowFrameReordering(bool allow) override {
        return edit([&] { record_->allowFrameReordering = allow; });
    }
    bool setMaxKeyFrameInterval(int frames) override {
        return edit([&] { record_->maxKeyFrameInterval = frames; });
    }
    bool setExpectedFrameRate(double fps) override {
        return edit([&] { record_->expectedFrameRate = fps; });
    }
    bool setAverageBitRate(std::int64_t bps) override {
        return edit([&] { record_->averageBitRates.push_back(bps); });
    }
    bool prepareToEncodeFrames() override {
        std::lock_guard lock(owner_.lock_);
        // Counts down across all sessions: with 2, the next two calls fail and the third succeeds.
        if (owner_.failPrepare > 0) {
            --owner_.failPrepare;
            return false;
        }
        record_->prepared = true;
        return true;
    }
    void invalidate() override {
        edit([&] { record_->invalidated = true; });
    }

    void encodeFrame(const PixelBufferRef& frame, MediaTime time, bool force,
                     OutputHandler handler) override {
        int status;
        {
            std::lock_guard lock(owner_.lock_);
            record_->frames.push_back({frame->width, frame->height, time, force, false});
            // Each new picture restarts the count, even when its output fails below. With 2 per
            // picture, refinementDelay() gives a delay until refineFrame() has run twice, then
            // none.
            refinementsLeft_ = owner_.refinementsPerPicture;
            status = owner_.outputStatus;
            // Like a real encoder that did not open: every frame fails.
            if (!record_->prepared) status = -1;
        }
        // The lock is released before either handler call, so a handler may submit another frame
        // or read sessions() without deadlocking.
        if (status != 0) {
            handler(status, std::nullopt);
            return;
        }
        // Even a session's first frame is a keyframe only when forced, so a caller needing
        // parameter sets must ask.
        const bool key = force;
        EncodedSample sample;
        sample.isKeyframe = key;
        if (key) sample.parameterSets = {{0x67, 0x64, 0x00, 0x28}, {0x68, 0xEE, 0x3C, 0x80}};
        // The length prefix is 2, counting the NAL header and the one byte after it.
        sample.accessUnit = Data{0x00, 0x00, 0x00, 0x02, std::uint8_t(key ? 0x65 : 0x41), 0x88};
        sample.presentationTime = time;
        handler(status, std::move(sample));
    }

    void refineFrame(const PixelBufferRef& frame, MediaTime time, OutputHandler handler) override {
        {
            std::lock_guard lock(owner_.lock_);
            record_->frames.push_back({frame->width, frame->height, time, false, true});
            // Stops at zero; further refinements are still recorded and answered.
            if (refinementsLeft_ > 0) --refinementsLeft_;
        }
        EncodedSample sample;
        sample.accessUnit = Data{0x00, 0x00, 0x00, 0x02, 0x41, 0x99};
        sample.presentationTime = time;
        handler(0, std::move(sample));
    }

    std::optional<std::chrono::microseconds> refinementDelay(MediaTime) const override {
        std::lock_guard lock(owner_.lock_);
        if (refinementsLeft_ <= 0) return std::nullopt;
        return owner_.refinementDelay;
    }

private:
    // Must not be called with the service's lock held, since the mutex is taken here.
    template <class F>
    bool edit(F&& f) {
        std::lock_guard lock(owner_.lock_);
        f();
        return true;
    }

    FakeCompressionService& owner_;
    std::shared_ptr<FakeCompressionService::SessionRecord> record_;
    int refinementsLeft_ = 0;  // under owner_.lock_
};

std::unique_ptr<CompressionSession> FakeCompressionService::makeSession(std::int32_t width,
                                                                        std::int32_t height,
                                                                        bool lowLatency) {
    std::lock_guard lock(lock_);
    // Returns before a record exists, so sessions() does not list failed creations.
    if (failCreation) return nullptr;
    auto record = std::make_shared<SessionRecord>();
    record->width = width;
    record->height = height;
    record->lowLatency = lowLatency;
    records_.push_back(record);
    return std::make_unique<FakeCompressionSession>(*this, record);
}

std::vector<FakeCompressionService::SessionRecord> FakeCompressionService::sessions() const {
    std::lock_guard lock(lock_);
    std::vector<SessionRecord> out;
    // Copies the records themselves, not the shared pointers, so later session calls leave the
    // result unchanged.
    for (const auto& r : records_) out.push_back(*r);
    return out;
}

}  // namespace quorvel
