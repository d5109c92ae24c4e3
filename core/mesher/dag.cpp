#include "core/mesher/dag.hpp"

#include "core/mesher/face.hpp"

namespace tessara::mesher::dag {

std::vector<FaceOutput> MeshDag::execute() {
    // A single face runs on the calling thread and must not create the pool.
    const std::size_t workers = faces.size() < 2 ? 1 : pool::thread_count();
    return execute_with(face::mesh_face, workers);
}

std::vector<FaceOutput> mesh_faces_dag(std::vector<FaceInput> faces) {
    MeshDag dag(std::move(faces));
    return dag.execute();
}

}  // namespace tessara::mesher::dag
