/*
 * Carries the draft calibration command from its settings to a printed report and a status. The
 * options are checked first, then a mock run or a run on a real backend yields the result. Both
 * paths share the report and the final status.
 */
#include "libkelvo_core/calibration/command.h"

#include <cstdio>

#include "libkelvo_core/backend/draft_artifacts.h"
#include "libkelvo_core/backend/draft_backend.h"
#include "libkelvo_core/calibration/fixture.h"
#include "libkelvo_core/calibration/options.h"
#include "libkelvo_core/calibration/report.h"
#include "libkelvo_core/calibration/run.h"

namespace libkelvo_core::calibration {

kelvo::Result<CalibrationFixture> load_command_fixture(
    const std::optional<std::filesystem::path>& flag,
    const std::optional<std::filesystem::path>& configured) {
  // The flag outranks the configured path. Without either, the default lookup tries the recording
  // installed beside the executable.
  std::optional<std::filesystem::path> path = flag ? flag : default_calibration_fixture_path(configured);
  if (!path) return kelvo::Error("missing calibration fixture; pass --fixture");
  // The loader names the fixture by its digest: the built-in one, or "override" for any other
  // file, the recording shipped beside the executable included.
  return load_calibration_fixture(*path);
}

std::string calibration_command_report(const DraftCalibrationResult& result, bool json) {
  if (json) return calibration_report_json(result);
  // The text report is made from a copy without the error, which run_calibrate_draft_command
  // returns as its status. The JSON report keeps it.
  DraftCalibrationResult shown = result;
  shown.error.reset();
  return calibration_report_text(shown);
}

kelvo::Status run_calibrate_draft_command(const DraftCalibrationSettings& s, const kelvo::Clock& clock) {
  KELVO_ASSIGN_OR_RETURN(
      DraftCalibrationOptions options,
      DraftCalibrationOptions::from_values(s.fast_live_rtf, s.steady_live_rtf, s.stable_live_rtf, s.safe_live_rtf,
                                           s.max_duration_ms, s.omit_transcript_text));
  DraftCalibrationResult result;
  if (s.mock) {
    std::optional<std::string> path;
    if (s.fixture) path = s.fixture->string();
    result = run_mock_draft_calibration(path, options, clock);
  } else {
    EngineSettings settings = s.settings;
    // A directory that is unset or came from the environment goes through the start checks. One
    // set in another way skips them and is resolved as it stands below.
    if (!settings.model_dir || settings.model_dir_from_env) {
      KELVO_ASSIGN_OR_RETURN(std::filesystem::path dir, resolve_start_draft_model_dir(settings));
      // Written back so that the artifact lookup and the backend build both work on the directory
      // just checked.
      settings.model_dir = dir.string();
      settings.model_dir_from_env = false;
    }
    KELVO_ASSIGN_OR_RETURN(DraftModelArtifacts artifacts, resolve_draft_model_artifacts(settings));
    KELVO_ASSIGN_OR_RETURN(backend::BuiltDraftBackend built, backend::build_draft_backend(settings, artifacts));
    const DraftCalibrationIdentity identity =
        DraftCalibrationIdentity::for_artifacts(std::string(built.backend->name()), settings.draft_model_id, artifacts);
    KELVO_ASSIGN_OR_RETURN(CalibrationFixture fixture,
                           load_command_fixture(s.fixture, settings.calibration_fixture));
    result = run_draft_calibration_with_backend(*built.backend, fixture, options, identity,
                                                CalibrationRunSettings::from(settings), clock);
  }
  const std::string report = calibration_command_report(result, s.json);
  // Printed and flushed before the result is judged, so a failed calibration still leaves its
  // report on stdout.
  std::fwrite(report.data(), 1, report.size(), stdout);
  std::fflush(stdout);
  if (!result.ok) return kelvo::Error(result.error.value_or("live calibration failed"));
  return kelvo::ok_status();
}

}  // namespace libkelvo_core::calibration
