// A node module for the benchmark alone, never shipped: libpng decoding every row of a PNG
// (plain_png.cc, as in the engine benchmark), loaded into node beside the add-on. Inside node,
// libpng's calls into zlib resolve to the zlib node carries, as they do for the add-on's own
// libpng path; zlibVersion() says which one that is.
#include <node_api.h>
#include <zlib.h>

#include <string>

#include "plain_png.h"

namespace {

napi_value decodePng(napi_env env, napi_callback_info info) {
  size_t argc = 1;
  napi_value argv[1];
  napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr);
  size_t length = 0;
  napi_get_value_string_utf8(env, argv[0], nullptr, 0, &length);
  std::string path(length, '\0');
  napi_get_value_string_utf8(env, argv[0], path.data(), length + 1, &length);
  napi_value result;
  napi_get_boolean(env, glimmark_bench::decodePngPlain(path), &result);
  return result;
}

napi_value zlibSeen(napi_env env, napi_callback_info) {
  napi_value result;
  napi_create_string_utf8(env, zlibVersion(), NAPI_AUTO_LENGTH, &result);
  return result;
}

}  // namespace

NAPI_MODULE_INIT() {
  napi_value function;
  napi_create_function(env, "decodePng", NAPI_AUTO_LENGTH, decodePng, nullptr, &function);
  napi_set_named_property(env, exports, "decodePng", function);
  napi_create_function(env, "zlibVersion", NAPI_AUTO_LENGTH, zlibSeen, nullptr, &function);
  napi_set_named_property(env, exports, "zlibVersion", function);
  return exports;
}
