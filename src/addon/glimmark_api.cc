// The native half of the library API, a second add-on beside the module of the five
// exports: hashing a path or bytes, synchronously or on the worker pool, with the engine's
// reason for a refusal and what it learned of the image; and thumbnails for the command's
// report. Everything Node, V8 or Nan of this add-on lives in this file; lib/ turns its
// plain results into promises and coded errors.
#include <nan.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "hash/dct_hash.h"
#include "decoders.h"
#include "engine_version.h"
#include "image_file.h"
#include "in_flight_requests.h"
#include "large_buffer.h"
#include "memory_budget.h"
#include "thumbnail.h"

namespace {

using glimmark::DecodeStatus;
using glimmark::ImageHash;
using glimmark::Thumbnail;

// What a script gave to hash: a path, or bytes it holds. The bytes are used where they
// are, never copied; the backing store is held so that they outlive the request even if
// the script drops or transfers their buffer meanwhile.
struct HashInput {
  bool isPath = false;
  std::string path;
  std::shared_ptr<v8::BackingStore> store;
  const uint8_t* data = nullptr;
  size_t size = 0;
  glimmark::HashMode mode = glimmark::HashMode::Stored;

  ImageHash hash() const {
    return isPath ? glimmark::hashFile(path.c_str(), mode) : glimmark::hashMemory(data, size, mode);
  }

  Thumbnail thumbnail(uint32_t maxSide, int quality) const {
    return isPath ? glimmark::thumbnailOfFile(path.c_str(), maxSide, quality)
                  : glimmark::thumbnailOfMemory(data, size, maxSide, quality);
  }
};

// The mode argument: 0 the hash of the picture as stored, 1 as its orientation tag shows it,
// 2 all eight orientations. False for anything else.
bool readMode(v8::Local<v8::Value> value, HashInput& input) {
  if (value->IsUndefined()) return true;
  if (!value->IsUint32()) return false;
  switch (value.As<v8::Uint32>()->Value()) {
    case 0: input.mode = glimmark::HashMode::Stored; return true;
    case 1: input.mode = glimmark::HashMode::AsShown; return true;
    case 2: input.mode = glimmark::HashMode::EveryOrientation; return true;
    default: return false;
  }
}

// A string is a path; an ArrayBuffer, SharedArrayBuffer or any view of one is the bytes.
// False for anything else.
bool readInput(v8::Local<v8::Value> value, HashInput& input) {
  if (value->IsString()) {
    const Nan::Utf8String text(value);
    input.isPath = true;
    input.path.assign(*text, static_cast<size_t>(text.length()));
    return true;
  }
  size_t offset = 0;
  if (value->IsArrayBufferView()) {
    const auto view = value.As<v8::ArrayBufferView>();
    input.store = view->Buffer()->GetBackingStore();
    offset = view->ByteOffset();
    input.size = view->ByteLength();
  } else if (value->IsArrayBuffer()) {
    input.store = value.As<v8::ArrayBuffer>()->GetBackingStore();
    input.size = input.store->ByteLength();
  } else if (value->IsSharedArrayBuffer()) {
    input.store = value.As<v8::SharedArrayBuffer>()->GetBackingStore();
    input.size = input.store->ByteLength();
  } else {
    return false;
  }
  const auto* base = static_cast<const uint8_t*>(input.store->Data());
  input.data = base != nullptr ? base + offset : nullptr;
  if (input.data == nullptr) input.size = 0;  // a detached buffer holds nothing
  return true;
}

v8::Local<v8::Object> resultObject(const ImageHash& result, glimmark::HashMode mode) {
  v8::Local<v8::Object> object = Nan::New<v8::Object>();
  const bool ok = result.status == DecodeStatus::Ok;
  Nan::Set(object, Nan::New("status").ToLocalChecked(), Nan::New(glimmark::statusName(result.status)).ToLocalChecked());
  Nan::Set(object, Nan::New("errno").ToLocalChecked(), Nan::New<v8::Int32>(result.systemError));
  Nan::Set(object, Nan::New("hash").ToLocalChecked(),
           ok ? Nan::New(std::to_string(result.hash)).ToLocalChecked().As<v8::Value>() : Nan::Null().As<v8::Value>());
  Nan::Set(object, Nan::New("format").ToLocalChecked(),
           result.format != nullptr ? Nan::New(result.format->name).ToLocalChecked().As<v8::Value>()
                                    : Nan::Null().As<v8::Value>());
  Nan::Set(object, Nan::New("width").ToLocalChecked(), Nan::New<v8::Uint32>(result.width));
  Nan::Set(object, Nan::New("height").ToLocalChecked(), Nan::New<v8::Uint32>(result.height));
  // What the decoder overlooked: the worst level, and each warning with its level.
  Nan::Set(object, Nan::New("damage").ToLocalChecked(),
           Nan::New(glimmark::damageName(result.warnings.worst())).ToLocalChecked());
  v8::Local<v8::Array> warnings = Nan::New<v8::Array>();
  uint32_t count = 0;
  for (const glimmark::DecodeWarning& warning : result.warnings.list()) {
    v8::Local<v8::Object> entry = Nan::New<v8::Object>();
    Nan::Set(entry, Nan::New("level").ToLocalChecked(), Nan::New(glimmark::damageName(warning.level)).ToLocalChecked());
    Nan::Set(entry, Nan::New("message").ToLocalChecked(), Nan::New(warning.message).ToLocalChecked());
    Nan::Set(warnings, count++, entry);
  }
  Nan::Set(object, Nan::New("warnings").ToLocalChecked(), warnings);
  if (mode != glimmark::HashMode::Stored) {
    Nan::Set(object, Nan::New("orientation").ToLocalChecked(), Nan::New<v8::Uint32>(static_cast<uint32_t>(result.orientation)));
  }
  if (mode == glimmark::HashMode::EveryOrientation && ok) {
    v8::Local<v8::Object> hashes = Nan::New<v8::Object>();
    for (const glimmark::Orientation o : glimmark::kOrientations) {
      Nan::Set(hashes, Nan::New(glimmark::orientationName(o)).ToLocalChecked(),
               Nan::New(std::to_string(result.hashes[static_cast<int>(o) - 1])).ToLocalChecked());
    }
    Nan::Set(object, Nan::New("hashes").ToLocalChecked(), hashes);
  }
  return object;
}

// { status, errno, format, width, height, thumbnail: { jpeg, width, height } or null }; the
// width and height are the image's.
v8::Local<v8::Object> thumbnailObject(const Thumbnail& result) {
  v8::Local<v8::Object> object = Nan::New<v8::Object>();
  Nan::Set(object, Nan::New("status").ToLocalChecked(), Nan::New(glimmark::statusName(result.status)).ToLocalChecked());
  Nan::Set(object, Nan::New("errno").ToLocalChecked(), Nan::New<v8::Int32>(result.systemError));
  Nan::Set(object, Nan::New("format").ToLocalChecked(),
           result.format != nullptr ? Nan::New(result.format->name).ToLocalChecked().As<v8::Value>()
                                    : Nan::Null().As<v8::Value>());
  Nan::Set(object, Nan::New("width").ToLocalChecked(), Nan::New<v8::Uint32>(result.imageWidth));
  Nan::Set(object, Nan::New("height").ToLocalChecked(), Nan::New<v8::Uint32>(result.imageHeight));
  v8::Local<v8::Value> thumbnail = Nan::Null();
  if (result.status == DecodeStatus::Ok && !result.jpeg.empty()) {
    v8::Local<v8::Object> image = Nan::New<v8::Object>();
    Nan::Set(image, Nan::New("jpeg").ToLocalChecked(),
             Nan::CopyBuffer(reinterpret_cast<const char*>(result.jpeg.data()), static_cast<uint32_t>(result.jpeg.size()))
                 .ToLocalChecked());
    Nan::Set(image, Nan::New("width").ToLocalChecked(), Nan::New<v8::Uint32>(result.width));
    Nan::Set(image, Nan::New("height").ToLocalChecked(), Nan::New<v8::Uint32>(result.height));
    thumbnail = image;
  }
  Nan::Set(object, Nan::New("thumbnail").ToLocalChecked(), thumbnail);
  return object;
}

class HashRequest : public Nan::AsyncWorker {
 public:
  HashRequest(Nan::Callback* callback, HashInput input, InFlightRequests* inFlight)
      : Nan::AsyncWorker(callback, "Glimmark:hash"), input_(std::move(input)), inFlight_(inFlight) {
    inFlight_->requestStarted();
  }
  ~HashRequest() override { inFlight_->requestEnded(); }

  // Runs on a pool thread: only the input and the result are touched here.
  void Execute() override { result_ = input_.hash(); }

  void HandleOKCallback() override {
    Nan::HandleScope scope;
    v8::Local<v8::Value> argv[] = {resultObject(result_, input_.mode)};
    callback->Call(1, argv, async_resource);
  }

 private:
  HashInput input_;
  ImageHash result_;
  InFlightRequests* inFlight_;
};

class ThumbnailRequest : public Nan::AsyncWorker {
 public:
  ThumbnailRequest(Nan::Callback* callback, HashInput input, uint32_t maxSide, int quality, InFlightRequests* inFlight)
      : Nan::AsyncWorker(callback, "Glimmark:thumbnail"),
        input_(std::move(input)),
        maxSide_(maxSide),
        quality_(quality),
        inFlight_(inFlight) {
    inFlight_->requestStarted();
  }
  ~ThumbnailRequest() override { inFlight_->requestEnded(); }

  void Execute() override { result_ = input_.thumbnail(maxSide_, quality_); }

  void HandleOKCallback() override {
    Nan::HandleScope scope;
    v8::Local<v8::Value> argv[] = {thumbnailObject(result_)};
    callback->Call(1, argv, async_resource);
  }

 private:
  HashInput input_;
  uint32_t maxSide_;
  int quality_;
  Thumbnail result_;
  InFlightRequests* inFlight_;
};

// hashSync(input, mode) -> result
void HashSync(const Nan::FunctionCallbackInfo<v8::Value>& info) {
  HashInput input;
  if (!readInput(info[0], input)) return Nan::ThrowTypeError("expected a path or bytes");
  if (!readMode(info[1], input)) return Nan::ThrowTypeError("expected a mode of 0, 1 or 2");
  info.GetReturnValue().Set(resultObject(input.hash(), input.mode));
}

// hash(input, mode, callback): callback(result) later, from the worker pool.
void Hash(const Nan::FunctionCallbackInfo<v8::Value>& info) {
  HashInput input;
  if (!readInput(info[0], input)) return Nan::ThrowTypeError("expected a path or bytes");
  if (!readMode(info[1], input)) return Nan::ThrowTypeError("expected a mode of 0, 1 or 2");
  if (!info[2]->IsFunction()) return Nan::ThrowTypeError("expected a callback");
  auto* callback = new Nan::Callback(info[2].As<v8::Function>());
  auto* inFlight = static_cast<InFlightRequests*>(info.Data().As<v8::External>()->Value());
  Nan::AsyncQueueWorker(new HashRequest(callback, std::move(input), inFlight));
}

// thumbnail(input, maxSide, quality, callback): callback(result) later, from the worker pool.
void MakeThumbnail(const Nan::FunctionCallbackInfo<v8::Value>& info) {
  HashInput input;
  if (!readInput(info[0], input)) return Nan::ThrowTypeError("expected a path or bytes");
  if (!info[1]->IsUint32() || !info[2]->IsUint32()) return Nan::ThrowTypeError("expected a side and a quality");
  const uint32_t maxSide = Nan::To<uint32_t>(info[1]).FromJust();
  const uint32_t quality = Nan::To<uint32_t>(info[2]).FromJust();
  if (maxSide < 1 || maxSide > glimmark::kMaxThumbnailSide || quality < 1 || quality > 100) {
    return Nan::ThrowRangeError("the side is 1 to 1024 and the quality 1 to 100");
  }
  if (!info[3]->IsFunction()) return Nan::ThrowTypeError("expected a callback");
  auto* callback = new Nan::Callback(info[3].As<v8::Function>());
  auto* inFlight = static_cast<InFlightRequests*>(info.Data().As<v8::External>()->Value());
  Nan::AsyncQueueWorker(new ThumbnailRequest(callback, std::move(input), maxSide, static_cast<int>(quality), inFlight));
}

// memoryToDecode(input) -> bytes: the whole-image memory that hashing the input will hold at
// once, read from its header alone (so it is synchronous); 0 when the file cannot be opened or
// is no image.
void MemoryToDecode(const Nan::FunctionCallbackInfo<v8::Value>& info) {
  HashInput input;
  if (!readInput(info[0], input)) return Nan::ThrowTypeError("expected a path or bytes");
  const uint64_t bytes = input.isPath ? glimmark::memoryToDecode(input.path.c_str())
                                      : glimmark::memoryToDecode(input.data, input.size);
  info.GetReturnValue().Set(static_cast<double>(bytes));
}

// mapLargeAllocations(bytes): from now on, the process's allocations of at least `bytes`
// are mapped from the system and unmapped when freed. glibc otherwise raises that threshold
// each time a large block is freed, and then keeps the next large blocks in the arena of the
// thread that freed them: a process that decodes large images on many pool threads keeps
// each thread's largest buffers (a progressive JPEG's coefficients, a WebP frame) resident
// long after. The setting is the whole process's, so only a program that owns its process
// (the command) calls this. Returns whether the allocator took it.
void MapLargeAllocations(const Nan::FunctionCallbackInfo<v8::Value>& info) {
  if (!info[0]->IsUint32()) return Nan::ThrowTypeError("expected a size in bytes");
#if defined(__GLIBC__)
  const uint32_t bytes = Nan::To<uint32_t>(info[0]).FromJust();
  info.GetReturnValue().Set(mallopt(M_MMAP_THRESHOLD, static_cast<int>(std::min<uint32_t>(bytes, 1u << 30))) == 1);
#else
  info.GetReturnValue().Set(false);
#endif
}

// keepLargeBuffers(bytes): what the pool threads may keep of their large decode buffers between
// hashes, all together (64 MiB unless set). A program that shares memory out among the decodes
// it starts sets 0, so that what it counts is what is resident.
void KeepLargeBuffers(const Nan::FunctionCallbackInfo<v8::Value>& info) {
  if (!info[0]->IsUint32()) return Nan::ThrowTypeError("expected a size in bytes");
  glimmark::LargeBuffer::setKeptBound(Nan::To<uint32_t>(info[0]).FromJust());
}

// keptLargeBuffers(): the bytes that all threads of the process keep of those buffers now, the
// ones that hashed through the module of the five exports included.
void KeptLargeBuffers(const Nan::FunctionCallbackInfo<v8::Value>& info) {
  info.GetReturnValue().Set(Nan::New<v8::Number>(static_cast<double>(glimmark::LargeBuffer::keptByAllThreads())));
}

// setMemoryLimit(bytes): what the decodes in flight in the process may hold together of
// whole-image memory (memory_budget.h); a decode that would pass it waits.
void SetMemoryLimit(const Nan::FunctionCallbackInfo<v8::Value>& info) {
  if (!info[0]->IsNumber()) return Nan::ThrowTypeError("expected a size in bytes");
  const double bytes = Nan::To<double>(info[0]).FromJust();
  if (!(bytes >= 1)) return Nan::ThrowRangeError("the memory limit is at least 1 byte");
  glimmark::MemoryReservation::setLimit(bytes >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(bytes));
}

// memoryUse() -> { limit, held, waiting }: the limit, what decodes in flight hold of it, and how
// many decodes wait for it.
void MemoryUse(const Nan::FunctionCallbackInfo<v8::Value>& info) {
  v8::Local<v8::Object> object = Nan::New<v8::Object>();
  Nan::Set(object, Nan::New("limit").ToLocalChecked(),
           Nan::New<v8::Number>(static_cast<double>(glimmark::MemoryReservation::limit())));
  Nan::Set(object, Nan::New("held").ToLocalChecked(),
           Nan::New<v8::Number>(static_cast<double>(glimmark::MemoryReservation::held())));
  Nan::Set(object, Nan::New("waiting").ToLocalChecked(),
           Nan::New<v8::Number>(static_cast<double>(glimmark::MemoryReservation::waiting())));
  info.GetReturnValue().Set(object);
}

void registerInContext(v8::Local<v8::Object> exports, v8::Local<v8::Value>, v8::Local<v8::Context>, void*) {
  Nan::HandleScope scope;
  v8::Local<v8::Array> formats = Nan::New<v8::Array>();
  uint32_t index = 0;
  for (const glimmark::Decoder& decoder : glimmark::decoders()) {
    Nan::Set(formats, index++, Nan::New(decoder.name).ToLocalChecked());
  }
  Nan::Set(exports, Nan::New("formats").ToLocalChecked(), formats);
  // Every status by its name, with its phrase.
  v8::Local<v8::Object> statuses = Nan::New<v8::Object>();
  for (int s = static_cast<int>(DecodeStatus::Ok); s <= static_cast<int>(glimmark::kLastStatus); ++s) {
    const auto status = static_cast<DecodeStatus>(s);
    Nan::Set(statuses, Nan::New(glimmark::statusName(status)).ToLocalChecked(),
             Nan::New(glimmark::statusText(status)).ToLocalChecked());
  }
  Nan::Set(exports, Nan::New("statuses").ToLocalChecked(), statuses);
  v8::Local<v8::External> inFlight = Nan::New<v8::External>(new InFlightRequests(v8::Isolate::GetCurrent()));
  Nan::Set(exports, Nan::New("engineVersion").ToLocalChecked(), Nan::New<v8::Int32>(glimmark::kEngineVersion));
  Nan::SetMethod(exports, "hashSync", HashSync);
  Nan::SetMethod(exports, "hash", Hash, inFlight);
  Nan::SetMethod(exports, "thumbnail", MakeThumbnail, inFlight);
  Nan::SetMethod(exports, "mapLargeAllocations", MapLargeAllocations);
  Nan::SetMethod(exports, "keepLargeBuffers", KeepLargeBuffers);
  Nan::SetMethod(exports, "keptLargeBuffers", KeptLargeBuffers);
  Nan::SetMethod(exports, "memoryToDecode", MemoryToDecode);
  Nan::SetMethod(exports, "setMemoryLimit", SetMemoryLimit);
  Nan::SetMethod(exports, "memoryUse", MemoryUse);
}

}  // namespace

NODE_MODULE_CONTEXT_AWARE(GlimmarkApi, registerInContext)
