/*
 * Turns each decoded catalogue request into one workspace message. UUID texts are parsed in field
 * order, and a path or a transformation's numbers are checked next; only then does carry_out send
 * the message and wait, mapping either a failed delivery or the workspace's own failure to
 * RequestError::Workspace and success to the request kind's empty response. Every check returns
 * before anything is sent, so a refused request leaves the workspace unchanged. Ping is answered
 * at once, without the workspace.
 */
#include "quorvel/connection/v1/handler.h"

#include <cmath>
#include <filesystem>
#include <initializer_list>
#include <utility>

#include <fmt/format.h>

#include "helper-common/canonical_path.h"
#include "helper-common/try.h"

namespace quorvel::connection::v1::handler {

namespace {

using workspace::WorkspaceRequest;
namespace request = workspace::request;

// Wraps a workspace failure as the Workspace kind of RequestError, the form every handler returns
// for a failure that happened after sending.
RequestError workspace_error(workspace::WorkspaceError error) {
  return RequestError{RequestError::Workspace{std::move(error)}};
}

// Sends one catalogue message and gives `reply` when the workspace has done
// it. A closed mailbox is the workspace's Communication error.
asio::awaitable<Outcome> carry_out(WorkspaceAddress workspace, WorkspaceRequest message,
                                   proto::Response::Kind reply) {
  auto sending = workspace.send(std::move(message));  // named: see docs/coroutines.md
  // `done` has two levels. The outer result fails when the message could not be delivered or
  // answered; the inner result is the workspace's own success or failure.
  actor::Result<WorkspaceRequest::Reply> done = co_await std::move(sending);
  // Outer failure: the workspace never replied.
  if (!done) co_return std::unexpected(workspace_error(done.error()));
  // Inner failure: the workspace handled the message and failed; its error is moved into the
  // RequestError.
  if (!*done) co_return std::unexpected(workspace_error(std::move(done->error())));
  // The caller chooses which empty response stands for success, so carry_out is the same for every
  // request kind.
  co_return proto::Response{std::move(reply)};
}

}  // namespace

std::expected<model::Uuid, RequestError> parse_uuid(std::string_view text) {
  // The parser's failure text is kept as the Uuid error's fault, and it reaches the host after
  // "Invalid UUID: ".
  std::expected<model::Uuid, std::string> parsed = model::Uuid::parse(text);
  if (!parsed) return std::unexpected(RequestError{RequestError::Uuid{std::move(parsed.error())}});
  return *parsed;
}

std::expected<std::vector<model::Uuid>, RequestError> parse_uuids(const std::vector<std::string>& texts) {
  // Reserves for every text up front; on the first bad text the function returns its error, and
  // later texts are not parsed.
  std::vector<model::Uuid> uuids;
  uuids.reserve(texts.size());
  for (const std::string& text : texts) {
    ZQ_TRY_ASSIGN(model::Uuid uuid, parse_uuid(text));
    uuids.push_back(uuid);
  }
  return uuids;
}

namespace {

// Checks the fields in the order the list gives them and names only the first non-finite one, as
// prefix + name. That order decides which field is reported when several are bad.
template <typename Number>
std::optional<std::string> first_non_finite(std::initializer_list<std::pair<const char*, Number>> fields,
                                            const std::string& prefix = {}) {
  for (const auto& [name, value] : fields)
    if (!std::isfinite(value)) return prefix + name;
  return std::nullopt;
}

std::optional<std::string> non_finite_colour(const std::optional<zq::data::Color>& colour, const std::string& prefix) {
  // An absent colour has no numbers, so it counts as finite.
  if (!colour) return std::nullopt;
  return first_non_finite<float>(
      {{"red", colour->red}, {"green", colour->green}, {"blue", colour->blue}, {"alpha", colour->alpha}}, prefix);
}

// Only float, double and colour variables hold floating numbers; any other kind gives nothing.
std::optional<std::string> non_finite_variable(const zq::data::EffectVariable::Type& type, const std::string& prefix) {
  if (const auto* f = std::get_if<zq::data::EffectFloat>(&type))
    return first_non_finite<float>(
        {{"value", f->value}, {"default_value", f->default_value}, {"min", f->min}, {"max", f->max}}, prefix);
  if (const auto* d = std::get_if<zq::data::EffectDouble>(&type))
    return first_non_finite<double>(
        {{"value", d->value}, {"default_value", d->default_value}, {"min", d->min}, {"max", d->max}}, prefix);
  if (const auto* c = std::get_if<zq::data::EffectColor>(&type)) {
    // The colour is checked before the default colour, so when both are bad the message names the
    // colour.
    if (auto field = non_finite_colour(c->color, prefix + "color.")) return field;
    return non_finite_colour(c->default_color, prefix + "default_color.");
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> non_finite_field(const zq::data::Transformation& t) {
  // The top-level fields are checked before any effect, so a bad inset is named even when an
  // effect variable is also bad.
  if (auto field = first_non_finite<float>({{"position", t.position},
                                            {"insets_top", t.insets_top},
                                            {"insets_left", t.insets_left},
                                            {"insets_right", t.insets_right},
                                            {"insets_bottom", t.insets_bottom}}))
    return field;
  for (std::size_t e = 0; e < t.effects.size(); ++e) {
    const auto& variables = t.effects[e].variables;
    for (std::size_t v = 0; v < variables.size(); ++v) {
      // The effect and variable indices go into the prefix, giving names such as
      // "effects[1].variables[2].default_color.alpha".
      if (auto field = non_finite_variable(variables[v].type, fmt::format("effects[{}].variables[{}].", e, v)))
        return field;
    }
  }
  return std::nullopt;
}

asio::awaitable<Outcome> add_media_reference(WorkspaceAddress workspace, zq::data::AddMediaReference request) {
  ZQ_CO_TRY_ASSIGN(model::Uuid id, parse_uuid(request.uuid));
  // The url text is taken over as a path before the check, so the error can carry the path exactly
  // as received.
  std::filesystem::path location(std::move(request.url));
  // The system would read only the text before a NUL byte (another file),
  // and resolve a relative path against the service's own folder.
  if (std::optional<helper_common::IoError> fault = helper_common::host_path_fault(location))
    co_return std::unexpected(workspace_error(workspace::errors::CanonicalizePath{location, std::move(*fault)}));
  WorkspaceRequest message(request::Add(id, std::move(location)));
  proto::Response::Kind reply = proto::AddMediaReferenceResponse{};  // named: see actor.h
  auto carrying = carry_out(std::move(workspace), std::move(message), std::move(reply));
  co_return co_await std::move(carrying);
}

asio::awaitable<Outcome> duplicate_media_reference(WorkspaceAddress workspace,
                                                   zq::data::DuplicateMediaReference request) {
  ZQ_CO_TRY_ASSIGN(model::Uuid source, parse_uuid(request.source_uuid));
  ZQ_CO_TRY_ASSIGN(model::Uuid dest, parse_uuid(request.dest_uuid));
  WorkspaceRequest message(request::Duplicate{source, dest});
  proto::Response::Kind reply = proto::DuplicateMediaReferenceResponse{};  // named: see actor.h
  auto carrying = carry_out(std::move(workspace), std::move(message), std::move(reply));
  co_return co_await std::move(carrying);
}

asio::awaitable<Outcome> apply_transformation(WorkspaceAddress workspace, zq::data::ApplyTransformation request) {
  ZQ_CO_TRY_ASSIGN(model::Uuid id, parse_uuid(request.uuid));
  // A missing transformation is refused before the numbers are checked, with the message
  // "Transformation is required".
  if (!request.transformation)
    co_return std::unexpected(RequestError{RequestError::InvalidRequest{"Transformation is required"}});
  // For a NaN position the host reads "Transformation field position is not a finite number".
  if (std::optional<std::string> field = non_finite_field(*request.transformation))
    co_return std::unexpected(
        RequestError{RequestError::InvalidRequest{fmt::format("Transformation field {} is not a finite number", *field)}});
  WorkspaceRequest message(request::ApplyTransformation(id, std::move(*request.transformation)));
  proto::Response::Kind reply = proto::ApplyTransformationResponse{};  // named: see actor.h
  auto carrying = carry_out(std::move(workspace), std::move(message), std::move(reply));
  co_return co_await std::move(carrying);
}

asio::awaitable<Outcome> remove_media_references(WorkspaceAddress workspace,
                                                 zq::data::RemoveMediaReferences request) {
  // An empty uuid list parses to an empty list, and it is still sent to the workspace.
  ZQ_CO_TRY_ASSIGN(std::vector<model::Uuid> ids, parse_uuids(request.uuid));
  WorkspaceRequest message(request::Remove(std::move(ids), request.purge_asset));
  proto::Response::Kind reply = proto::RemoveMediaReferencesResponse{};  // named: see actor.h
  auto carrying = carry_out(std::move(workspace), std::move(message), std::move(reply));
  co_return co_await std::move(carrying);
}

asio::awaitable<Outcome> trigger_media_reference(WorkspaceAddress workspace,
                                                 zq::data::TriggerMediaReference request) {
  ZQ_CO_TRY_ASSIGN(std::vector<model::Uuid> ids, parse_uuids(request.uuid));
  WorkspaceRequest message(request::Trigger(std::move(ids)));
  proto::Response::Kind reply = proto::TriggerMediaReferenceResponse{};  // named: see actor.h
  auto carrying = carry_out(std::move(workspace), std::move(message), std::move(reply));
  co_return co_await std::move(carrying);
}

// Echoes the request's id in the response and does not involve the workspace.
Outcome ping(const zq::data::Ping& request) { return proto::Response{proto::PingResponse{request.id}}; }

}  // namespace quorvel::connection::v1::handler
