#include <gtest/gtest.h>

#include <cmath>

#include "core/mesh3d/optimize.hpp"
#include "fixtures.hpp"

using namespace tessara;
using namespace tessara::mesh3d;
using namespace mesh3d_test;

namespace {

// Cylinder whose angular spacing has one narrow column between angles 0 and
// `gap`; the column's ring edges are far below the median length.
Surface cylinder_with_narrow_column(std::size_t nr, std::size_t nz, double gap) {
    Surface s = cylinder(nr, nz, 2.0);
    const double pi = 3.14159265358979323846;
    for (std::size_t j = 0; j <= nz; ++j) {
        for (std::size_t k = 1; k < nr; ++k) {
            const double th = gap + (2.0 * pi - gap) * double(k - 1) / double(nr - 1);
            s.V[j * nr + k] = {std::cos(th), std::sin(th), s.V[j * nr + k].z};
        }
    }
    return s;
}

}  // namespace

TEST(CollapsePeriodic, ReturnsInputUnchangedWhenThereIsNothingToDo) {
    Surface tet;
    tet.V = {{1, 1, 1}, {1, -1, -1}, {-1, 1, -1}, {-1, -1, 1}, {5, 5, 5}};  // last one unused
    tet.T = {{0, 1, 2}, {0, 3, 1}, {0, 2, 3}, {1, 3, 2}};
    const Surface cyl = cylinder_with_narrow_column(12, 4, 0.02);
    struct Case {
        const char* name;
        std::vector<Tri> T;
        std::size_t passes;
        double ratio;
    } cases[] = {
        {"three triangles", {tet.T.begin(), tet.T.begin() + 3}, 3, 10.0},
        {"no passes", tet.T, 0, 10.0},
        {"all edges equal, ratio below 1", tet.T, 3, 0.99},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Mesh3DResult out = collapse_periodic_mesh_3d({tet.V, c.T, c.passes, c.ratio});
        EXPECT_EQ(out.vertices, tet.V);
        EXPECT_EQ(out.triangles, c.T);
    }
}

TEST(CollapsePeriodic, CollapsesTheNarrowColumnOntoTheLowerIndex) {
    const std::size_t nr = 12, nz = 4;
    const Surface s = cylinder_with_narrow_column(nr, nz, 0.02);
    const Mesh3DResult out = collapse_periodic_mesh_3d({s.V, s.T, 3, 0.7});
    ASSERT_TRUE(well_formed(out.vertices, out.triangles));
    // Interior rings lose their column-1 vertex; the open end rings keep all.
    EXPECT_EQ(out.vertices.size(), s.V.size() - (nz - 1));
    std::vector<Vec3> expected;
    for (std::size_t v = 0; v < s.V.size(); ++v) {
        const std::size_t j = v / nr, k = v % nr;
        if (k != 1 || j == 0 || j == nz) expected.push_back(s.V[v]);
    }
    EXPECT_EQ(out.vertices, expected);  // survivors keep their positions and order
    for (const Tri& t : out.triangles) {
        const Vec3& p = out.vertices[t[0]];
        const Vec3 n = tri_normal(p, out.vertices[t[1]], out.vertices[t[2]]);
        EXPECT_GT(n.x * p.x + n.y * p.y, 0.0);  // still facing outwards
    }
}

TEST(CollapsePeriodic, RefusesACollapseAcrossABridge) {
    // Three vertices per ring: on the middle ring each edge's end points also
    // share the third ring vertex, which is on no triangle of the edge.
    const Surface s = cylinder(3, 2, 20.0);
    const Mesh3DResult out = collapse_periodic_mesh_3d({s.V, s.T, 3, 0.7});
    EXPECT_EQ(out.vertices, s.V);
    EXPECT_EQ(out.triangles, s.T);
}

TEST(CollapsePeriodic, NeverMergesVerticesOnOpenOrNonManifoldEdges) {
    // The narrow column again, with a fin glued along the middle ring's
    // column edges: those become non-manifold and protect their end points.
    const std::size_t nr = 12, nz = 4;
    Surface s = cylinder_with_narrow_column(nr, nz, 0.02);
    const std::size_t fin = s.V.size();
    s.V.push_back({3, 0, 4});
    for (std::size_t j = 0; j < nz; ++j) s.T.push_back({j * nr, (j + 1) * nr, fin});
    const Mesh3DResult out = collapse_periodic_mesh_3d({s.V, s.T, 3, 0.7});
    // The only short edges end at protected column-0 vertices: nothing moves.
    EXPECT_EQ(out.vertices, s.V);
    EXPECT_EQ(out.triangles, s.T);
}
