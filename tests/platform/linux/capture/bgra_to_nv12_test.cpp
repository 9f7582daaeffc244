#include "platform/linux/capture/bgra_to_nv12.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace quorvel {
namespace {

// A BGRA picture with rows of `stride` bytes; what lies past the width is padding.
struct Bgra {
    int width, height, stride;
    std::vector<std::uint8_t> bytes;

    Bgra(int w, int h, int padding = 0) : width(w), height(h), stride(4 * w + padding) {
        bytes.assign(std::size_t(stride) * std::size_t(h), 0);
    }
    std::uint8_t* at(int x, int y) { return &bytes[std::size_t(y) * stride + 4 * std::size_t(x)]; }
    const std::uint8_t* at(int x, int y) const {
        return &bytes[std::size_t(y) * stride + 4 * std::size_t(x)];
    }
    void set(int x, int y, int r, int g, int b) {
        std::uint8_t* p = at(x, y);
        p[0] = std::uint8_t(b), p[1] = std::uint8_t(g), p[2] = std::uint8_t(r), p[3] = 0x5A;  // alpha ignored
    }
};

// Random colours, with the extremes (black, white, the primaries) at the start, where
// an overflow or a missing clamp would show first.
Bgra testPicture(int width, int height, int padding, unsigned seed) {
    Bgra picture(width, height, padding);
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> byte(0, 255);
    const int extremes[][3] = {{0, 0, 0},   {255, 255, 255}, {255, 0, 0},
                               {0, 255, 0}, {0, 0, 255},     {255, 255, 0}};
    int n = 0;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x, ++n) {
            if (n < int(std::size(extremes)))
                picture.set(x, y, extremes[n][0], extremes[n][1], extremes[n][2]);
            else
                picture.set(x, y, byte(random), byte(random), byte(random));
        }
    }
    for (std::size_t i = 0; i < picture.bytes.size(); ++i)  // padding the converter must not read as pixels
        if (int(i % std::size_t(picture.stride)) >= 4 * width) picture.bytes[i] = 0xC3;
    return picture;
}

// BT.709 by its definition, in floating point, for R'G'B' from 0 to 1: E'Y, then the
// colour differences scaled to their range, then each quantised to video range.
struct Reference {
    static double luma(double r, double g, double b) { return 0.2126 * r + 0.7152 * g + 0.0722 * b; }
    static int y(double r, double g, double b) { return int(std::lround(16 + 219 * luma(r, g, b))); }
    static int cb(double r, double g, double b) {
        return int(std::lround(128 + 224 * (b - luma(r, g, b)) / 1.8556));
    }
    static int cr(double r, double g, double b) {
        return int(std::lround(128 + 224 * (r - luma(r, g, b)) / 1.5748));
    }
};

struct Nv12 {
    int width, height, lumaStride, chromaStride;
    std::vector<std::uint8_t> luma, chroma;
    Nv12(int w, int h, int padding)
        : width(w), height(h), lumaStride(w + padding), chromaStride(w + padding) {
        luma.assign(std::size_t(lumaStride) * std::size_t(h), 0xEE);
        chroma.assign(std::size_t(chromaStride) * std::size_t(h / 2), 0xEE);
    }
};

// Compares a conversion of `picture` (its top left width x height) with the reference,
// within one step of rounding, and checks that no byte past the width was written.
// Chroma is the reference's for the mean colour of each 2x2 block.
void expectReference(const Bgra& picture, const std::uint8_t* luma, int lumaStride,
                     const std::uint8_t* chroma, int chromaStride, int width, int height,
                     int writablePadding) {
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const std::uint8_t* p = picture.at(x, y);
            const int expected = Reference::y(p[2] / 255.0, p[1] / 255.0, p[0] / 255.0);
            const int got = luma[std::size_t(y) * lumaStride + x];
            ASSERT_LE(std::abs(got - expected), 1) << "Y at " << x << "," << y;
        }
        for (int x = width; x < width + writablePadding; ++x)
            ASSERT_EQ(luma[std::size_t(y) * lumaStride + x], 0xEE)
                << "luma padding written at " << x << "," << y;
    }
    for (int cy = 0; cy < height / 2; ++cy) {
        for (int cx = 0; cx < width / 2; ++cx) {
            double r = 0, g = 0, b = 0;
            for (int dy = 0; dy < 2; ++dy) {
                for (int dx = 0; dx < 2; ++dx) {
                    const std::uint8_t* p = picture.at(2 * cx + dx, 2 * cy + dy);
                    r += p[2] / (4 * 255.0), g += p[1] / (4 * 255.0), b += p[0] / (4 * 255.0);
                }
            }
            const std::uint8_t* uv = chroma + std::size_t(cy) * chromaStride + 2 * cx;
            ASSERT_LE(std::abs(uv[0] - Reference::cb(r, g, b)), 1) << "Cb at " << cx << "," << cy;
            ASSERT_LE(std::abs(uv[1] - Reference::cr(r, g, b)), 1) << "Cr at " << cx << "," << cy;
        }
        for (int x = width; x < width + writablePadding; ++x)
            ASSERT_EQ(chroma[std::size_t(cy) * chromaStride + x], 0xEE) << "chroma padding written at " << x;
    }
}

TEST(BgraToNv12, MatchesTheBt709DefinitionAtEverySize) {
    struct Case {
        int width, height, sourcePadding, targetPadding;
    };
    // The row functions have vectorised bodies and plain tails: widths on both sides of
    // a vector's width, and rows of both pictures longer than the picture itself.
    const Case cases[] = {
        {2, 2, 0, 0},  {4, 2, 0, 0},  {6, 4, 12, 3},  {14, 6, 0, 0}, {16, 8, 4, 0},
        {18, 2, 0, 7}, {32, 4, 0, 0}, {34, 10, 8, 2}, {62, 6, 0, 0}, {130, 4, 16, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        const Bgra picture =
            testPicture(c.width, c.height, c.sourcePadding, unsigned(c.width * 131 + c.height));
        Nv12 out(c.width, c.height, c.targetPadding);
        bgraToNv12Bt709(picture.bytes.data(), picture.stride, out.luma.data(), out.lumaStride,
                        out.chroma.data(), out.chromaStride, c.width, c.height);
        expectReference(picture, out.luma.data(), out.lumaStride, out.chroma.data(), out.chromaStride,
                        c.width, c.height, c.targetPadding);
    }
}

TEST(BgraToNv12, APictureOneOddPixelLargerIsCroppedToTheEvenTarget) {
    struct Case {
        int sourceWidth, sourceHeight, width, height;
    };
    const Case cases[] = {
        {3, 3, 2, 2}, {5, 2, 4, 2}, {4, 3, 4, 2}, {33, 17, 32, 16}, {1921, 3, 1920, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.sourceWidth) + "x" + std::to_string(c.sourceHeight));
        const Bgra picture =
            testPicture(c.sourceWidth, c.sourceHeight, 0, unsigned(c.sourceWidth + 7 * c.sourceHeight));
        PixelBuffer target(c.width, c.height);
        std::vector<std::uint8_t> scratch;
        bgraIntoNv12(picture.bytes.data(), picture.stride, c.sourceWidth, c.sourceHeight, target, c.width,
                     c.height, scratch);
        EXPECT_TRUE(scratch.empty()) << "a crop scales nothing";
        expectReference(picture, target.luma.data(), target.lumaStride, target.chroma.data(),
                        target.chromaStride, c.width, c.height, 0);
    }
}

TEST(BgraToNv12, AnotherSizeIsScaledWithTheLeftStayingLeftAndTheTopStayingTop) {
    // Red on the left half, blue on the right, a white bottom row of blocks: after
    // scaling 64x32 down to 16x8, each part keeps its place (away from the seams).
    Bgra picture(64, 32);
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 64; ++x) {
            if (y >= 24)
                picture.set(x, y, 255, 255, 255);
            else if (x < 32)
                picture.set(x, y, 255, 0, 0);
            else
                picture.set(x, y, 0, 0, 255);
        }
    PixelBuffer target(16, 8);
    std::vector<std::uint8_t> scratch;
    bgraIntoNv12(picture.bytes.data(), picture.stride, 64, 32, target, 16, 8, scratch);
    EXPECT_EQ(scratch.size(), std::size_t(16 * 8 * 4));
    const auto lumaAt = [&](int x, int y) {
        return int(target.luma[std::size_t(y) * target.lumaStride + x]);
    };
    const auto crAt = [&](int cx, int cy) {
        return int(target.chroma[std::size_t(cy) * target.chromaStride + 2 * cx + 1]);
    };
    EXPECT_NEAR(lumaAt(2, 2), Reference::y(1, 0, 0), 1);
    EXPECT_NEAR(lumaAt(13, 2), Reference::y(0, 0, 1), 1);
    EXPECT_NEAR(lumaAt(8, 7), Reference::y(1, 1, 1), 1);
    EXPECT_NEAR(crAt(1, 1), Reference::cr(1, 0, 0), 1);  // red: the highest Cr
    EXPECT_NEAR(crAt(6, 1), Reference::cr(0, 0, 1), 1);

    // The next frame of the same size reuses the scratch instead of allocating anew.
    const std::uint8_t* kept = scratch.data();
    bgraIntoNv12(picture.bytes.data(), picture.stride, 64, 32, target, 16, 8, scratch);
    EXPECT_EQ(scratch.data(), kept);
}

TEST(BgraToNv12, BandsOnSeveralThreadsGiveTheSameBytesAsOneThread) {
    struct Case {
        int sourceWidth, sourceHeight, width, height;
    };
    // Scaled (down, up, by odd ratios), cropped and same-size pictures whose row pairs do
    // not divide evenly by the band counts, and a picture of fewer row pairs than bands.
    const Case cases[] = {
        {3840, 216, 2560, 144}, {37, 29, 20, 14},   {101, 77, 40, 30}, {20, 10, 34, 22},
        {33, 17, 32, 16},       {130, 26, 130, 26}, {62, 4, 62, 4},    {1000, 3, 998, 2},
    };
    BandWorkers workers(7);
    for (const Case& c : cases) {
        const Bgra picture =
            testPicture(c.sourceWidth, c.sourceHeight, 8, unsigned(c.sourceWidth * 3 + c.sourceHeight));
        PixelBuffer single(c.width, c.height);
        std::vector<std::uint8_t> singleScratch;
        bgraIntoNv12(picture.bytes.data(), picture.stride, c.sourceWidth, c.sourceHeight, single, c.width,
                     c.height, singleScratch);
        for (int bands : {2, 3, 5, 7}) {
            SCOPED_TRACE(std::to_string(c.sourceWidth) + "x" + std::to_string(c.sourceHeight) + " to " +
                         std::to_string(c.width) + "x" + std::to_string(c.height) + " in " +
                         std::to_string(bands) + " bands");
            PixelBuffer banded(c.width, c.height);
            std::fill(banded.luma.begin(), banded.luma.end(), 0xEE);
            std::fill(banded.chroma.begin(), banded.chroma.end(), 0xEE);
            std::vector<std::uint8_t> scratch;
            bgraIntoNv12InBands(picture.bytes.data(), picture.stride, c.sourceWidth, c.sourceHeight, banded,
                                c.width, c.height, scratch, &workers, bands);
            EXPECT_TRUE(banded.luma == single.luma);
            EXPECT_TRUE(banded.chroma == single.chroma);
        }
    }
}

}  // namespace
}  // namespace quorvel
