// Generated MeshAdapt benchmark corpus of bench_meshadapt.cpp, mirrored in
// bench_meshadapt.py.
//   square:  [0,10]^2, target_h 1, metric diag(25 s^2, s^2) (5:1 anisotropy),
//            boundary sampled at unit metric length.
//   flower:  400-point curve r = 1 + 0.25 sin 5t, identity metric, target_h
//            growing linearly 20x from h0 at u = -1.3 to 20 h0 at u = 1.3.
#pragma once

#include <cmath>
#include <string>
#include <vector>

#include "core/size_field.hpp"
#include "core/types.hpp"

namespace bench {

struct Case {
    std::string name;
    std::vector<tessara::Uv> boundary;
    tessara::SizeField field;
};

inline tessara::SizeField grid_field(double u0, double u1, double v0, double v1, std::size_t n, double (*target)(double, double, double),
                                     double param, double e, double f, double g) {
    tessara::SizeField sf;
    sf.nu = n;
    sf.nv = n;
    sf.u_min = u0;
    sf.u_max = u1;
    sf.v_min = v0;
    sf.v_max = v1;
    for (std::size_t j = 0; j < n; ++j) {
        for (std::size_t i = 0; i < n; ++i) {
            const double u = u0 + (u1 - u0) * double(i) / double(n - 1);
            const double v = v0 + (v1 - v0) * double(j) / double(n - 1);
            sf.target_h.push_back(target(u, v, param));
            sf.metric_e.push_back(e);
            sf.metric_f.push_back(f);
            sf.metric_g.push_back(g);
        }
    }
    return sf;
}

inline Case square_case(double s) {
    Case c;
    c.name = "square s=" + std::to_string(int(s));
    const double eu = 5.0 * s, ev = s;  // metric stretch along u and v
    const int nu = int(std::ceil(10.0 * eu)), nv = int(std::ceil(10.0 * ev));
    for (int i = 0; i < nu; ++i) c.boundary.push_back({10.0 * i / nu, 0.0});
    for (int j = 0; j < nv; ++j) c.boundary.push_back({10.0, 10.0 * j / nv});
    for (int i = nu; i > 0; --i) c.boundary.push_back({10.0 * i / nu, 10.0});
    for (int j = nv; j > 0; --j) c.boundary.push_back({0.0, 10.0 * j / nv});
    c.field = grid_field(0, 10, 0, 10, 3, [](double, double, double) { return 1.0; }, 0, eu * eu, 0, ev * ev);
    return c;
}

inline Case flower_case(double h0) {
    Case c;
    c.name = "flower h0=" + std::to_string(h0).substr(0, 5);
    for (int i = 0; i < 400; ++i) {
        const double t = 2.0 * M_PI * i / 400.0;
        const double r = 1.0 + 0.25 * std::sin(5.0 * t);
        c.boundary.push_back({r * std::cos(t), r * std::sin(t)});
    }
    c.field = grid_field(-1.3, 1.3, -1.3, 1.3, 21, [](double u, double, double h) { return h * (1.0 + 19.0 * (u + 1.3) / 2.6); },
                         h0, 1, 0, 1);
    return c;
}

}  // namespace bench
