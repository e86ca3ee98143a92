/*
 * Parses the JSON text, has a GraphFile read it with the weights, and lets convertGraph fill the
 * caller's model, turning allocation, length and JSON exceptions into a message and false.
 */
#include "platform/net/tfjs_reader.h"

#include <new>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "platform/net/tfjs_conversion.h"
#include "platform/net/tfjs_graph.h"

namespace platform::net {

bool readTfjs(std::string_view json, const void* weights, std::size_t weightBytes,
              const std::vector<std::string>& outputs, TfjsModel* model, std::string* error) {
  std::string ignored;
  // GraphFile takes this pointer for its messages, so a null one is replaced before any use.
  if (!error) error = &ignored;
  error->clear();
  if (json.empty() || json.size() > kMaxTfjsGraphBytes) {
    *error = json.empty() ? "the graph is empty" : "the graph is too large";
    return false;
  }
  if (!weights && weightBytes > 0) {
    *error = "no weights";
    return false;
  }
  try {
    // Must outlive the GraphFile below, whose nodes point into it; bad syntax gives a discarded
    // value, not an exception.
    const tfjs::Json root =
        tfjs::Json::parse(json.begin(), json.end(), nullptr, /*allow_exceptions=*/false);
    if (root.is_discarded() || !root.is_object()) {
      *error = "the graph is not JSON, or is truncated";
      return false;
    }
    *model = TfjsModel();
    tfjs::GraphFile file(static_cast<const unsigned char*>(weights), weightBytes, error);
    if (file.read(root) && tfjs::convertGraph(file, outputs, model, error)) return true;
  } catch (const std::bad_alloc&) {
    *error = "out of memory reading the model";
  } catch (const std::length_error&) {
    *error = "the model is too large";
  } catch (const nlohmann::json::exception& e) {
    *error = std::string("the graph is malformed: ") + e.what();
  }
  // Failed steps and caught exceptions both end here, dropping any graph set so far; the earlier
  // returns leave the model untouched.
  model->graph.reset();
  return false;
}

}  // namespace platform::net
