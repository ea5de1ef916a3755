// How a job is shown and who may see it: the 202 body of an admitted or repeated submission
// (`Accepted`), the listing view of a job (`QueueJob`: its record with the result state and
// timings), the receipt that lets a caller without a key follow its own job, and the access
// check of the routes that show or cancel one job. Pure functions; the caller holds the main
// lock while it reads the job.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/beast/http/fields.hpp>

#include "korvel/base/error.hpp"
#include "korvel/base/json.hpp"
#include "korvel/server/http/auth.hpp"
#include "korvel/server/jobs/job_table.hpp"

namespace korvel::server::jobs {

// HMAC-SHA256 of "receipt:" and the id under the server secret, 64 lowercase hex digits.
// Derived, never stored: a job keeps only the SHA-256 of it.
std::string job_receipt(std::string_view secret, std::string_view id);

// {id, status, receipt, model_fingerprint, context, links: {self, events}}.
base::json::JsonValue accepted_body(const Metadata& job, std::string_view receipt);

// The job's record followed by `result_info` {state, reason, expires_at} and `timings`
// {waiting_seconds, loading_seconds, calculation_seconds, running_at}, as at `now` (Unix
// seconds) with results kept `retention` seconds.
base::json::JsonValue job_view(const Job& job, std::uint64_t now, std::uint64_t retention);

// Success for the administrator, for an authenticated caller whose identity owns the job, and
// for a request whose "x-job-receipt" header hashes to the job's receipt hash (compared in
// constant time); otherwise "UNKNOWN_JOB" 404, the same answer as for a job that does not
// exist.
base::Result<void> check_job_access(const Metadata& job, const http::Auth& caller,
                                    const boost::beast::http::fields& headers);
// The job `id` when it exists and passes `check_job_access`; "UNKNOWN_JOB" 404 alike otherwise.
base::Result<Job*> find_visible_job(JobTable& jobs, std::string_view id, const http::Auth& caller,
                                    const boost::beast::http::fields& headers);
base::Result<const Job*> find_visible_job(const JobTable& jobs, std::string_view id,
                                          const http::Auth& caller,
                                          const boost::beast::http::fields& headers);

}  // namespace korvel::server::jobs
