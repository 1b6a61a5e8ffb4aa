/*
 * Holds the build-fixed settings and draws the default window icon. The updater settings and
 * framework version come from build macros, and compilation stops if any is missing. Each accessor
 * builds its value once in a function-local static and returns the same reference afterwards. The
 * icon is rasterised from signed distance functions: two bubbles, each a rounded rectangle joined
 * to a triangular tail, plus three dots, sampled 4 by 4 per pixel and composited front over back.
 */
#include "context/config.hpp"

#include <algorithm>
#include <cmath>

#ifndef PONDLE_UPDATER_PUBKEY
#error "PONDLE_UPDATER_PUBKEY must come from the build"
#endif
#ifndef PONDLE_UPDATER_ENDPOINT
#error "PONDLE_UPDATER_ENDPOINT must come from the build"
#endif
#ifndef PONDLE_WEBKIT_VERSION
#error "PONDLE_WEBKIT_VERSION must come from the build"
#endif

namespace pondle::context {

std::string_view framework_version() { return PONDLE_WEBKIT_VERSION; }

const AppConfig& app_config() {
    static const AppConfig config = [] {
        AppConfig c;
        c.updater = {{"endpoints", nlohmann::json::array({PONDLE_UPDATER_ENDPOINT})}, {"pubkey", PONDLE_UPDATER_PUBKEY}};
        return c;
    }();
    return config;
}

const PackageInfo& package_info() {
    static const PackageInfo info;
    return info;
}

namespace {

struct Vec {
    double x, y;
};

// Signed distance to a rounded rectangle given by its corners and corner radius.
double rounded_rect(Vec p, Vec lo, Vec hi, double r) {
    double cx = (lo.x + hi.x) / 2, cy = (lo.y + hi.y) / 2;
    // For lo (0,0), hi (10,10), r 2 and p (5,5): qx = qy = 0 - 3 = -3, the outer part is 0, and
    // the result is -3 - 2 = -5, five units inside.
    double qx = std::abs(p.x - cx) - ((hi.x - lo.x) / 2 - r);
    double qy = std::abs(p.y - cy) - ((hi.y - lo.y) / 2 - r);
    double ox = std::max(qx, 0.0), oy = std::max(qy, 0.0);
    return std::hypot(ox, oy) + std::min(std::max(qx, qy), 0.0) - r;
}

// Distance from p to segment ab: t is p's projection onto the line, clamped to the segment's ends.
double segment(Vec p, Vec a, Vec b) {
    double ex = b.x - a.x, ey = b.y - a.y, wx = p.x - a.x, wy = p.y - a.y;
    double t = std::clamp((wx * ex + wy * ey) / (ex * ex + ey * ey), 0.0, 1.0);
    return std::hypot(wx - ex * t, wy - ey * t);
}

// Signed distance to a triangle (negative inside).
double triangle(Vec p, Vec a, Vec b, Vec c) {
    double d = std::min({segment(p, a, b), segment(p, b, c), segment(p, c, a)});
    auto side = [&](Vec u, Vec v) { return (v.x - u.x) * (p.y - u.y) - (v.y - u.y) * (p.x - u.x); };
    double s1 = side(a, b), s2 = side(b, c), s3 = side(c, a);
    // Requiring all three signs equal either way makes the test hold for either winding of the
    // corners; a point on an edge counts as inside.
    bool inside = (s1 >= 0 && s2 >= 0 && s3 >= 0) || (s1 <= 0 && s2 <= 0 && s3 <= 0);
    return inside ? -d : d;
}

// Back bubble: upper left with its tail down to the left.
double back_bubble(Vec p) {
    return std::min(rounded_rect(p, {1.5, 3.5}, {21.5, 18.5}, 6), triangle(p, {5, 16}, {11, 17}, {3, 23}));
}

// Front bubble: lower right with its tail down to the right.
double front_bubble(Vec p) {
    return std::min(rounded_rect(p, {10.5, 11.5}, {30.5, 26.5}, 6), triangle(p, {21, 25}, {27, 24}, {29, 31}));
}

// Three circles of radius 1.6 centred on y = 19; d starts far above any real distance so the first
// circle sets it.
double dots(Vec p) {
    double d = 1e9;
    for (double x : {15.5, 20.5, 25.5}) d = std::min(d, std::hypot(p.x - x, p.y - 19.0) - 1.6);
    return d;
}

std::array<std::uint8_t, 4096> draw_icon() {
    constexpr double kBack[3] = {142, 202, 245};   // light blue
    constexpr double kFront[3] = {196, 178, 242};  // lavender
    constexpr int kSub = 4;
    std::array<std::uint8_t, 4096> px{};
    for (int y = 0; y < kIconSize; ++y) {
        for (int x = 0; x < kIconSize; ++x) {
            double back = 0, front = 0, dot = 0;
            for (int sy = 0; sy < kSub; ++sy) {
                for (int sx = 0; sx < kSub; ++sx) {
                    Vec p{x + (sx + 0.5) / kSub, y + (sy + 0.5) / kSub};
                    double f = front_bubble(p);
                    // A transparent gap around the front bubble keeps the two apart.
                    if (back_bubble(p) <= 0 && f > 1.2) back += 1;
                    if (f <= 0) {
                        front += 1;
                        if (dots(p) <= 0) dot += 1;
                    }
                }
            }
            constexpr double n = kSub * kSub;
            // ab and af are the sample fractions of each bubble; wd is the share of the front
            // bubble's samples that land on a dot, and whitens the front colour by that share.
            double ab = back / n, af = front / n, wd = front > 0 ? dot / front : 0;
            // Front over back: with af 0.5 and ab 1, a = 0.5 + 1 * 0.5 = 1.
            double a = af + ab * (1 - af);
            auto* out = &px[static_cast<std::size_t>((y * kIconSize + x) * 4)];
            // Fully transparent pixels keep the zeroes of the initialised array.
            if (a <= 0) continue;
            for (int i = 0; i < 3; ++i) {
                double fc = kFront[i] * (1 - wd) + 255 * wd;
                // Dividing by a undoes the premultiplication, giving the straight colour the
                // header promises.
                double c = (fc * af + kBack[i] * ab * (1 - af)) / a;
                out[i] = static_cast<std::uint8_t>(std::lround(std::clamp(c, 0.0, 255.0)));
            }
            out[3] = static_cast<std::uint8_t>(std::lround(a * 255));
        }
    }
    return px;
}

}  // namespace

const std::array<std::uint8_t, 4096>& default_window_icon() {
    static const std::array<std::uint8_t, 4096> icon = draw_icon();
    return icon;
}

}  // namespace pondle::context
