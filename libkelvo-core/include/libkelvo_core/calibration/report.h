// The calibration report: pretty JSON or two or three text lines.
#pragma once

#include <string>

#include "kelvo/json.h"
#include "libkelvo_core/calibration/records.h"

namespace libkelvo_core::calibration {

kelvo::Json calibration_result_json(const DraftCalibrationResult& result);
// The pretty JSON document followed by one line feed.
std::string calibration_report_json(const DraftCalibrationResult& result);
std::string calibration_report_text(const DraftCalibrationResult& result);
void print_draft_calibration_text(const DraftCalibrationResult& result);

}  // namespace libkelvo_core::calibration
