#include "render/commands.h"
#include "render/job_lookup.h"
#include "runtime/secret.h"
#include "runtime/text.h"

namespace nuvra::render {

void render_provide_bearer(fw::CommandCall& call) {
  std::string bearer = call.text("bearer");
  // A bearer that is not stored leaves no copy behind; nor does one that
  // comes after the job's preparation (its slot refuses and overwrites it).
  const auto refuse = [&] {
    rt::wipe_secret(bearer);
    call.resolve(false);
  };
  if (rt::is_blank(bearer)) return refuse();
  auto state = jobs_of(call);
  if (!state) return refuse();
  auto jobs = state->jobs.lock();
  if (!jobs) return refuse();
  auto it = (*jobs)->find(call.text("id"));
  if (it == (*jobs)->end() || !it->second.bearer) return refuse();
  call.resolve(it->second.bearer->replace(std::move(bearer)));
}

}  // namespace nuvra::render
