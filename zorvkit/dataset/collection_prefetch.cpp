// ZORVCollection::prefetch: routes points or a window to members and warms
// their chunk models into the shared model cache, on "zorv-prefetch"
// workers in the "native_cpu" mode.
#include <algorithm>
#include <cmath>
#include <variant>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/worker_pool.hpp"
#include "zorvkit/dataset/collection.hpp"

namespace zorvkit::dataset {

// Turns a request into jobs, at most one per member and in member order. A job carries either the
// member's own points or the part of the window that its box covers; members with nothing to read
// get no job.
std::vector<ZORVCollection::PrefetchJob> ZORVCollection::prefetch_jobs(const PrefetchRequest& request) const {
  if (request.points.has_value() == request.bbox.has_value()) {
    throw core::ValueError("provide exactly one of points= or bbox=");
  }
  std::vector<PrefetchJob> jobs;
  if (request.points) {
    const core::HostArray coords = normalize_points(*request.points).first;
    // A point outside every box is marked -1, matches no member below and is dropped without an
    // error.
    const std::vector<std::int64_t> assigned = member_indices_for_points(coords);
    const auto xy = coords.span<const double>();
    for (std::size_t m = 0; m < members_.size(); ++m) {
      std::vector<double> mine;
      for (std::size_t i = 0; i < assigned.size(); ++i) {
        if (assigned[i] != static_cast<std::int64_t>(m)) continue;
        mine.push_back(xy[2 * i]);
        mine.push_back(xy[2 * i + 1]);
      }
      if (mine.empty()) continue;
      // The pair count is taken while the coordinates are still here, since the next statement
      // moves them into the job.
      const std::size_t k = mine.size() / 2;
      jobs.push_back({m, core::HostArray::from_vector({k, 2}, std::move(mine)), {}});
    }
  } else {
    const auto [west, south, east, north] = *request.bbox;
    // The negated test also refuses NaN, which fails every comparison. Infinite edges pass and are
    // cut down to the member's box below.
    if (!(west < east && south < north)) {
      throw core::ValueError("bbox must be (west, south, east, north)");
    }
    for (std::size_t m = 0; m < members_.size(); ++m) {
      const auto& b = members_[m].bbox;
      // The clip takes the larger of the lower edges and the smaller of the upper ones: a window
      // from 0 to 10 in x over a member from 5 to 20 gives 5 to 10.
      const std::array<double, 4> clipped{std::max(west, b[0]), std::max(south, b[1]),
                                          std::min(east, b[2]), std::min(north, b[3])};
      // Touching along an edge or at a corner is no overlap.
      if (clipped[0] < clipped[2] && clipped[1] < clipped[3]) jobs.push_back({m, std::nullopt, clipped});
    }
  }
  return jobs;
}

std::int64_t ZORVCollection::prefetch(const PrefetchRequest& request) {
  if (request.points.has_value() == request.bbox.has_value()) {
    throw core::ValueError("provide exactly one of points= or bbox=");
  }
  const std::int64_t workers = request.workers.value_or(workers_);
  if (workers <= 0) throw core::ValueError("workers must be positive");
  if (mode_ != "native_cpu" && workers > 1) {
    throw core::ValueError("parallel model prefetch currently requires mode='native_cpu'");
  }

  const std::vector<PrefetchJob> jobs = prefetch_jobs(request);

  // Each job opens and closes a dataset handle of its own, so two workers do not read through the
  // same handle. The result is the count that the dataset's prefetch returns.
  const auto warm = [this, &request](const Member& member, const PrefetchJob& job) {
    const std::unique_ptr<ZORVDataset> ds = open_member(member, nullptr);
    const std::int64_t touched = job.points
                                     ? ds->prefetch(*job.points, request.time, request.interpolate)
                                     : ds->prefetch(job.bbox, request.time, request.interpolate);
    ds->close();
    return touched;
  };
  std::int64_t total = 0;
  // With one worker or fewer than two jobs a pool would gain nothing, so the work runs on the
  // calling thread and the first error ends it at once.
  if (workers <= 1 || jobs.size() < 2) {
    for (const PrefetchJob& job : jobs) total += warm(members_[job.member], job);
    return total;
  }
  core::WorkerPool<std::int64_t> pool("zorv-prefetch", static_cast<std::size_t>(workers));
  for (const PrefetchJob& job : jobs) {
    // The member is copied into the task, while warm, request and job are held by reference. They
    // were all set up before the pool and jobs no longer grows, so the references stay valid while
    // tasks run.
    const Member member = members_[job.member];
    pool.submit([&warm, member, &job] { return warm(member, job); });
  }
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    try {
      total += pool.take(i);
    } catch (...) {
      // The first failure in job order wins once the running jobs are done;
      // jobs not started are not run.
      pool.shutdown();
      throw;
    }
  }
  return total;
}

}  // namespace zorvkit::dataset
