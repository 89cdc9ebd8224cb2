// The add-on's face to scripts: registration, the five exported functions and the request
// that hashes on the worker pool. Everything Node, V8 or Nan lives in this file.
#include <nan.h>

#include <string>
#include <utility>

#include "hash_service.h"
#include "in_flight_requests.h"
#include "hash/phash.h"

namespace {

const char* toCString(const v8::String::Utf8Value& text) {
  return *text != nullptr ? *text : "<string conversion failed>";
}

// v8::String::Utf8Value swallows an exception thrown by the to-string conversion (a
// symbol, a throwing toString) and then holds no text, which Nan::Utf8String would not.
v8::String::Utf8Value argumentText(const Nan::FunctionCallbackInfo<v8::Value>& info, int index) {
  return v8::String::Utf8Value(info.GetIsolate(), info[index]);
}

class PhashRequest : public Nan::AsyncWorker {
 public:
  // `hasPath` false: the script's value had no text, so there is no file to hash.
  PhashRequest(Nan::Callback* callback, std::string path, bool hasPath, InFlightRequests* inFlight)
      : Nan::AsyncWorker(callback, "Glimmark:imageHash"), path(std::move(path)), hasPath(hasPath), inFlight(inFlight) {
    inFlight->requestStarted();
  }

  ~PhashRequest() override { inFlight->requestEnded(); }

  // Runs on a pool thread: only the two strings and the Hash service are touched here.
  void Execute() override { hash = hasPath ? getHash(path.c_str()) : "0"; }

  void HandleOKCallback() override {
    Nan::HandleScope scope;
    v8::Local<v8::Value> argv[] = {Nan::Undefined(), Nan::New(hash).ToLocalChecked()};
    if (hash == "0") argv[0] = Nan::Error("Error getting image hash");
    callback->Call(2, argv, async_resource);
  }

 private:
  std::string path;
  bool hasPath;
  std::string hash;
  InFlightRequests* inFlight;
};

// A path argument whose conversion gave no text (a symbol, a throwing toString) names no
// file: the hashing functions hash nothing for it, rather than the fallback text as a path.
void ImageHashSync(const Nan::FunctionCallbackInfo<v8::Value>& info) {
  Nan::HandleScope scope;
  const v8::String::Utf8Value path = argumentText(info, 0);
  const std::string hash = *path != nullptr ? getHash(*path) : "0";
  info.GetReturnValue().Set(Nan::New(hash).ToLocalChecked());
}

void ImageHashAsync(const Nan::FunctionCallbackInfo<v8::Value>& info) {
  if (info.Length() < 2 || !info[1]->IsFunction()) {
    Nan::HandleScope scope;
    Nan::ThrowError("Callback is required and must be an Function.");
    return;
  }
  const v8::String::Utf8Value text = argumentText(info, 0);
  std::string path(*text != nullptr ? *text : "");
  auto* callback = new Nan::Callback(info[1].As<v8::Function>());
  auto* inFlight = static_cast<InFlightRequests*>(info.Data().As<v8::External>()->Value());
  Nan::AsyncQueueWorker(new PhashRequest(callback, std::move(path), *text != nullptr, inFlight));
}

void HammingDistance(const Nan::FunctionCallbackInfo<v8::Value>& info) {
  Nan::HandleScope scope;
  const v8::String::Utf8Value textA = argumentText(info, 0);
  const v8::String::Utf8Value textB = argumentText(info, 1);
  const auto hashA = StringToNumber<unsigned long long>(std::string(toCString(textA)));
  const auto hashB = StringToNumber<unsigned long long>(std::string(toCString(textB)));
  info.GetReturnValue().Set(Nan::New<v8::Number>(ph_hamming_distance(hashA, hashB)));
}

void oldHash(const Nan::FunctionCallbackInfo<v8::Value>& info) {
  Nan::HandleScope scope;
  const v8::String::Utf8Value path = argumentText(info, 0);
  ulong64 hash = 0;
  try {
    if (*path != nullptr) ph_dct_imagehash(*path, hash);
  } catch (...) {
    hash = 0;
  }
  info.GetReturnValue().Set(Nan::New<v8::Number>(static_cast<double>(hash)));
}

void RegisterModule(v8::Local<v8::Object> exports) {
  Nan::HandleScope scope;
  v8::Local<v8::External> inFlight = Nan::New<v8::External>(new InFlightRequests(v8::Isolate::GetCurrent()));
  Nan::SetMethod(exports, "imageHashSync", ImageHashSync);
  Nan::SetMethod(exports, "imageHash", ImageHashAsync, inFlight);
  Nan::SetMethod(exports, "hammingDistance", HammingDistance);
  Nan::SetMethod(exports, "imagehash", ImageHashAsync, inFlight);
  Nan::SetMethod(exports, "oldHash", oldHash);
}

// Called once in every environment that loads the module (the main thread, each Worker).
void registerInContext(v8::Local<v8::Object> exports, v8::Local<v8::Value>, v8::Local<v8::Context>, void*) {
  RegisterModule(exports);
}

}  // namespace

NODE_MODULE_CONTEXT_AWARE(Glimmark, registerInContext)
