// Batch and priority schedulers: result order, error choice, cost order and
// fault handling, with an instrumented stand-in for the face driver.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/mesher/batch.hpp"
#include "core/mesher/dag.hpp"
#include "core/mesher/face.hpp"

namespace tessara::mesher {
namespace {

// A face whose outer wire is one edge of `points` UV points.
FaceInput make_face(std::uint64_t id, std::size_t points, MeshMode mode = {}) {
    // The single edge reuses the face id as its edge id, and its points lie along the u axis at 0,
    // 1, …, points-1, so a coarse face's estimated cost equals `points`.
    FaceInput f;
    f.face_id = id;
    EdgeInput e;
    e.edge_id = id;
    for (std::size_t i = 0; i < points; ++i) e.uv_points.push_back(Uv{double(i), 0.0});
    f.boundary_edges.push_back(e);
    f.mode = mode;
    return f;
}

// The cost tests below expect a face built with this mode to cost ten times its point count: 20
// points give 200.
MeshMode fine() { return MeshMode{MeshMode::Fine{2.0}}; }

// Stand-in face driver: echoes the face id, fails for ids in `fail` with a
// message naming the face, faults (std::logic_error) for ids in `fault`, and
// records the order and threads it ran on.
struct FakeDriver {
    std::set<std::uint64_t> fail;
    // Faulting is checked before failing, so an id in both sets throws std::logic_error.
    std::set<std::uint64_t> fault;
    // Guards `order` and `threads`, because the schedulers may call the driver at the same time
    // from several worker threads.
    std::mutex lock;
    // Ids in call order. Tests use its size to show every face was attempted, and with one worker
    // its order to show the priority order.
    std::vector<std::uint64_t> order;
    std::vector<std::thread::id> threads;

    // The call is recorded before either throw, so failing and faulting faces still appear in
    // `order` and `threads`.
    FaceOutput operator()(const FaceInput& f) {
        {
            std::lock_guard<std::mutex> g(lock);
            order.push_back(f.face_id);
            threads.push_back(std::this_thread::get_id());
        }
        if (fault.count(f.face_id)) throw std::logic_error("broken invariant in face " + std::to_string(f.face_id));
        if (fail.count(f.face_id)) throw MesherError::invalid_input("face " + std::to_string(f.face_id));
        FaceOutput out;
        out.face_id = f.face_id;
        // A face without edges reports zero, which lets a test match each output to the size of
        // the input it came from.
        out.num_boundary_vertices = f.boundary_edges.empty() ? 0 : f.boundary_edges[0].uv_points.size();
        return out;
    }
};

enum class Scheduler { Batch, Dag };

// `workers` only reaches the DAG; the batch path is given no worker count.
std::vector<FaceOutput> run(Scheduler s, const std::vector<FaceInput>& faces, FakeDriver& d, std::size_t workers = 2) {
    // Captures the driver by reference: FakeDriver holds a mutex and cannot be copied, and every
    // call must record into the caller's instance.
    auto mesh = [&d](const FaceInput& f) { return d(f); };
    if (s == Scheduler::Batch) return batch::mesh_faces_parallel_with(faces, mesh);
    dag::MeshDag dag(faces);
    return dag.execute_with(mesh, workers);
}

// Only MesherError is caught and turned into its message; a std::logic_error fault propagates to
// the caller.
std::string error_of(Scheduler s, const std::vector<FaceInput>& faces, FakeDriver& d) {
    try {
        run(s, faces, d);
    } catch (const MesherError& e) {
        return e.what();
    }
    return "no error";
}

TEST(CostEstimate, CountsPointsOfAllWiresAndWeighsRefinedModes) {
    FaceInput coarse = make_face(0, 100);
    FaceInput with_hole = make_face(1, 10);
    // One hole made of two edges taken from other faces, so the estimate counts hole points too:
    // 10 + 4 + 3 = 17.
    with_hole.holes.push_back({make_face(2, 4).boundary_edges[0], make_face(3, 3).boundary_edges[0]});
    // Adaptive weighs like fine here: 7 points give 70.
    FaceInput adaptive = make_face(4, 7, MeshMode{MeshMode::Adaptive{}});
    EXPECT_EQ(batch::cost_estimate(coarse), 100.0);
    EXPECT_EQ(batch::cost_estimate(make_face(0, 20, fine())), 200.0);
    EXPECT_EQ(batch::cost_estimate(with_hole), 17.0);
    EXPECT_EQ(batch::cost_estimate(adaptive), 70.0);
    EXPECT_EQ(batch::cost_estimate(FaceInput{}), 0.0);
}

TEST(CostOrder, LargestFirstAndStableOnTies) {
    // coarse 100 (cost 100), fine 20 (200), coarse 50, coarse 100 again.
    std::vector<FaceInput> faces = {make_face(0, 100), make_face(1, 20, fine()), make_face(2, 50), make_face(3, 100)};
    // Costs are 100, 200, 50, 100. Face 1 comes first, faces 0 and 3 tie at 100 and keep input
    // order, and face 2 comes last.
    EXPECT_EQ(batch::cost_order(faces), (std::vector<std::size_t>{1, 0, 3, 2}));
}

class Schedulers : public ::testing::TestWithParam<Scheduler> {};

TEST_P(Schedulers, ResultsLineUpWithInputWhateverTheCostOrder) {
    std::vector<FaceInput> faces;
    // Repeated sizes and fine mode on every third face make the cost order differ from input
    // order: face 0 is 3 fine points (30), face 4 is 90 coarse points.
    const std::size_t sizes[] = {3, 40, 7, 7, 90, 1, 7, 25, 3, 60, 12, 7};
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
        faces.push_back(make_face(100 + i, sizes[i], i % 3 == 0 ? fine() : MeshMode{}));
    }
    FakeDriver d;
    const std::vector<FaceOutput> out = run(GetParam(), faces, d);
    ASSERT_EQ(out.size(), faces.size());
    for (std::size_t i = 0; i < faces.size(); ++i) {
        EXPECT_EQ(out[i].face_id, faces[i].face_id);
        EXPECT_EQ(out[i].num_boundary_vertices, sizes[i]);
    }
    EXPECT_EQ(d.order.size(), faces.size());  // each face meshed exactly once
    // The distinct-id count rules out a face that ran twice while another was skipped.
    EXPECT_EQ(std::set<std::uint64_t>(d.order.begin(), d.order.end()).size(), faces.size());
}

TEST_P(Schedulers, EmptyAndSingleFaceRunOnTheCallingThread) {
    FakeDriver d;
    EXPECT_TRUE(run(GetParam(), {}, d).empty());
    const auto out = run(GetParam(), {make_face(7, 5)}, d);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].face_id, 7u);
    // Still one entry after both runs, so the empty call never invoked the driver.
    ASSERT_EQ(d.threads.size(), 1u);
    EXPECT_EQ(d.threads[0], std::this_thread::get_id());

    FakeDriver failing;
    failing.fail = {7};
    // The reported text is the "invalid input: " prefix followed by the driver's message.
    EXPECT_EQ(error_of(GetParam(), {make_face(7, 5)}, failing), "invalid input: face 7");
}

TEST_P(Schedulers, EveryFaceRunsBeforeAnErrorIsReported) {
    std::vector<FaceInput> faces;
    // Point counts are 5 to 12, so face 0 is cheapest and face 7 dearest; failing both ends covers
    // input and cost order at once.
    for (std::uint64_t i = 0; i < 8; ++i) faces.push_back(make_face(i, 5 + i));
    FakeDriver d;
    d.fail = {0, 7};
    EXPECT_NE(error_of(GetParam(), faces, d), "no error");
    EXPECT_EQ(d.order.size(), faces.size());
}

TEST_P(Schedulers, FaultEndsTheCallAfterOtherFacesAndBeatsMesherErrors) {
    std::vector<FaceInput> faces;
    // Costs fall from 50 to 45, so face 0 is both the most expensive face and the first in input
    // order.
    for (std::uint64_t i = 0; i < 6; ++i) faces.push_back(make_face(i, 50 - i));
    FakeDriver d;
    d.fail = {0};   // largest cost, first in input: would win among MesherErrors
    d.fault = {4};
    // The fault must surface even though a MesherError is also thrown, and only after all six
    // faces have run.
    EXPECT_THROW(run(GetParam(), faces, d), std::logic_error);
    EXPECT_EQ(d.order.size(), faces.size());
}

INSTANTIATE_TEST_SUITE_P(BatchAndDag, Schedulers, ::testing::Values(Scheduler::Batch, Scheduler::Dag),
                         [](const auto& info) { return info.param == Scheduler::Batch ? "Batch" : "Dag"; });

// Five faces, the third (index 2) and fifth (index 4) fail. The DAG reports
// the first failure in input order; the batch the failing face with the
// larger cost, the earlier one on a tie.
struct ErrorChoiceCase {
    const char* name;
    // Point count of face 2; faces 0, 1 and 3 always have 10 and never fail.
    std::size_t third_points;
    std::size_t fifth_points;
    // Whether face 4 is meshed in fine mode, which multiplies its cost by ten.
    bool fifth_fine;
    const char* batch_error;
};

class ErrorChoice : public ::testing::TestWithParam<ErrorChoiceCase> {};

TEST_P(ErrorChoice, BatchByCostDagByInputOrder) {
    const ErrorChoiceCase& c = GetParam();
    std::vector<FaceInput> faces = {make_face(0, 10), make_face(1, 10), make_face(2, c.third_points),
                                    make_face(3, 10), make_face(4, c.fifth_points, c.fifth_fine ? fine() : MeshMode{})};
    FakeDriver d1;
    d1.fail = {2, 4};
    EXPECT_EQ(error_of(Scheduler::Batch, faces, d1), c.batch_error);
    FakeDriver d2;
    d2.fail = {2, 4};
    EXPECT_EQ(error_of(Scheduler::Dag, faces, d2), "invalid input: face 2");
}

// In FineWeighsTenfold face 4 costs 11 × 10 = 110, which beats face 2's 100 despite having fewer
// points.
INSTANTIATE_TEST_SUITE_P(
    Cases, ErrorChoice,
    ::testing::Values(ErrorChoiceCase{"ThirdCostsMore", 30, 20, false, "invalid input: face 2"},
                      ErrorChoiceCase{"FifthCostsMore", 20, 30, false, "invalid input: face 4"},
                      ErrorChoiceCase{"TieGoesToThird", 20, 20, false, "invalid input: face 2"},
                      ErrorChoiceCase{"FineWeighsTenfold", 100, 11, true, "invalid input: face 4"}),
    [](const auto& info) { return std::string(info.param.name); });

// Costs are 100, 200, 5, 150, 90, 1, so descending order is 1, 3, 0, 4, 2, 5.
TEST(MeshDag, OneWorkerMeshesByDescendingCost) {
    // Distinct costs so the order is fully determined: fine faces count 10x.
    std::vector<FaceInput> faces = {make_face(0, 100), make_face(1, 20, fine()), make_face(2, 5),
                                    make_face(3, 150), make_face(4, 9, fine()), make_face(5, 1)};
    FakeDriver d;
    const auto out = run(Scheduler::Dag, faces, d, 1);
    EXPECT_EQ(d.order, (std::vector<std::uint64_t>{1, 3, 0, 4, 2, 5}));
    // However the faces were scheduled, the outputs come back in input order.
    for (std::size_t i = 0; i < faces.size(); ++i) EXPECT_EQ(out[i].face_id, i);
}

TEST(MeshDag, PrioritiesAreTheCostEstimates) {
    // A face with zero points gets priority 0.
    dag::MeshDag dag({make_face(0, 100), make_face(1, 20, fine()), make_face(2, 0)});
    EXPECT_EQ(dag.priorities, (std::vector<double>{100.0, 200.0, 0.0}));
    EXPECT_EQ(dag.faces.size(), 3u);
}

// The production entry points with the real face driver on the shared pool
// (also the TSan check that faces mesh independently).
TEST(RealDriver, BothSchedulersMatchSerialMeshing) {
    std::vector<FaceInput> faces;
    for (std::uint64_t i = 0; i < 6; ++i) {
        // Square sides run 1.0, 1.5, …, 3.5, so no two faces are identical.
        const double s = 1.0 + 0.5 * double(i);
        FaceInput f;
        f.face_id = i;
        const Uv c[4] = {{0, 0}, {s, 0}, {s, s}, {0, s}};
        // Each edge runs from corner k to the next corner, wrapping from the last corner to the
        // first.
        for (std::size_t k = 0; k < 4; ++k) f.boundary_edges.push_back(EdgeInput{k, {c[k], c[(k + 1) % 4]}, false});
        // Odd ids use fine mode, so both modes pass through the real driver.
        if (i % 2) f.mode = MeshMode{MeshMode::Fine{0.3}};
        faces.push_back(f);
    }
    std::vector<FaceOutput> serial;
    // Serial meshing face by face is the reference that both parallel entry points must reproduce
    // exactly.
    for (const FaceInput& f : faces) serial.push_back(face::mesh_face(f));
    for (const auto& got : {batch::mesh_faces_parallel(faces), dag::mesh_faces_dag(faces)}) {
        ASSERT_EQ(got.size(), serial.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].face_id, serial[i].face_id);
            EXPECT_EQ(got[i].triangles, serial[i].triangles);
            EXPECT_EQ(got[i].interior_uv_vertices, serial[i].interior_uv_vertices);
        }
    }
    // A face without boundary edges must make both entry points throw MesherError.
    faces[3].boundary_edges.clear();
    EXPECT_THROW(batch::mesh_faces_parallel(faces), MesherError);
    EXPECT_THROW(dag::mesh_faces_dag(faces), MesherError);
}

}  // namespace
}  // namespace tessara::mesher
