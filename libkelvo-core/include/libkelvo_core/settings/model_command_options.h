// The option record of `transcription model list|download|clear`, as the command line fills
// it for the model store.
#pragma once

#include <optional>
#include <string>
#include <variant>

namespace libkelvo_core {

enum class ModelKind { Draft, Refined };  // "draft", "refined"

struct ModelCommandList {
  bool operator==(const ModelCommandList&) const = default;
};
struct ModelCommandDownload {
  // Absent: the draft model.
  std::optional<ModelKind> kind;
  bool force = false;
  bool operator==(const ModelCommandDownload&) const = default;
};
struct ModelCommandClear {
  std::optional<std::string> name;
  bool all = false;
  bool operator==(const ModelCommandClear&) const = default;
};
using ModelCommand = std::variant<ModelCommandList, ModelCommandDownload, ModelCommandClear>;

struct ModelCommandOptions {
  ModelCommand command;
  bool json = false;
  bool operator==(const ModelCommandOptions&) const = default;
};

}  // namespace libkelvo_core
