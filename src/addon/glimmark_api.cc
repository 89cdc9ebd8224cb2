// The native half of the library API, a second add-on beside the module of the five
// exports: hashing a path or bytes, synchronously or on the add-on's own pool, with the engine's
// reason for a refusal and what it learned of the image; and thumbnails for the command's
// report. Everything Node, V8 or Nan of this add-on lives in this file; lib/ turns its
// plain results into promises and coded errors.
#include <nan.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "hash/dct_hash.h"
#include "decoders.h"
#include "engine_version.h"
#include "image_file.h"
#include "large_buffer.h"
#include "memory_budget.h"
#include "thumbnail.h"
#include "work_pool.h"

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

class PoolRequests;

// A hash or a thumbnail for one environment, on the add-on's own pool.
class PoolRequest : public PoolJob {
 public:
  PoolRequest(HashInput input, v8::Local<v8::Function> callback) : input_(std::move(input)), callback_(callback) {}

  // On the environment's thread, once the job has run: what the callback is given.
  virtual v8::Local<v8::Value> result() = 0;

  v8::Local<v8::Function> callback() { return callback_.GetFunction(); }

 protected:
  HashInput input_;

 private:
  friend class PoolRequests;
  void finished() override;

  Nan::Callback callback_;
  PoolRequests* owner_ = nullptr;
  double id_ = 0;
};

class HashRequest : public PoolRequest {
 public:
  using PoolRequest::PoolRequest;
  void run() override { result_ = input_.hash(); }
  v8::Local<v8::Value> result() override { return resultObject(result_, input_.mode); }

 private:
  ImageHash result_;
};

class ThumbnailRequest : public PoolRequest {
 public:
  ThumbnailRequest(HashInput input, v8::Local<v8::Function> callback, uint32_t maxSide, int quality)
      : PoolRequest(std::move(input), callback), maxSide_(maxSide), quality_(quality) {}
  void run() override { result_ = input_.thumbnail(maxSide_, quality_); }
  v8::Local<v8::Value> result() override { return thumbnailObject(result_); }

 private:
  uint32_t maxSide_;
  int quality_;
  Thumbnail result_;
};

// The requests of one environment (the main thread's or a Worker's) that wait for the pool or
// run on it, and the way their results come back to that environment's loop: a pool thread
// puts a finished request on a list and wakes the loop, once for whatever is on the list by
// then, and the loop calls back for all of them in one callback scope. While any request is
// out, the wake-up handle keeps the loop alive. When the environment stops, the requests that
// wait are dropped and its clean-up waits for the running ones, so that no thread touches a
// closed loop; they are then let go without calling into JavaScript.
class PoolRequests {
 public:
  explicit PoolRequests(v8::Isolate* isolate)
      : isolate_(isolate), cleanupHook_(node::AddEnvironmentCleanupHook(isolate, onEnvironmentCleanup, this)) {
    uv_async_init(node::GetCurrentEventLoop(isolate), &wakeUp_, onWakeUp);
    wakeUp_.data = this;
    uv_unref(reinterpret_cast<uv_handle_t*>(&wakeUp_));
    v8::Local<v8::Object> resource = Nan::New<v8::Object>();
    resource_.Reset(resource);
    asyncContext_ = node::EmitAsyncInit(isolate, resource, "Glimmark:results");
  }

  // Hands the request to the pool; returns the number that cancel() takes.
  double submit(PoolRequest* request) {
    request->owner_ = this;
    request->id_ = ++lastId_;
    out_.emplace(request->id_, request);
    if (out_.size() == 1) uv_ref(reinterpret_cast<uv_handle_t*>(&wakeUp_));
    WorkPool::process().submit(request);
    return request->id_;
  }

  // True when the request was still waiting: it is dropped, and its callback is never called.
  bool cancel(double id) {
    const auto found = out_.find(id);
    if (found == out_.end() || !WorkPool::process().cancel(found->second)) return false;
    let(found);
    return true;
  }

  // On the pool thread that ran the request.
  void finished(PoolRequest* request) {
    bool first;
    {
      std::lock_guard<std::mutex> lock(doneMutex_);
      first = done_.empty();
      done_.push_back(request);
    }
    if (first) uv_async_send(&wakeUp_);
  }

 private:
  using Out = std::unordered_map<double, PoolRequest*>;

  static void onWakeUp(uv_async_t* handle) { static_cast<PoolRequests*>(handle->data)->deliver(); }

  void deliver() {
    std::vector<PoolRequest*> done;
    {
      std::lock_guard<std::mutex> lock(doneMutex_);
      done.swap(done_);
    }
    if (cleanupDone_ != nullptr) {
      for (PoolRequest* request : done) let(out_.find(request->id_));
      return;
    }
    Nan::HandleScope scope;
    v8::Local<v8::Object> resource = Nan::New(resource_);
    // One scope for the whole batch: the microtasks the callbacks queue run once, after the last.
    node::CallbackScope callbackScope(isolate_, resource, asyncContext_);
    for (PoolRequest* request : done) {
      Nan::HandleScope perResult;
      v8::Local<v8::Value> argv[] = {request->result()};
      v8::Local<v8::Function> callback = request->callback();
      let(out_.find(request->id_));
      node::MakeCallback(isolate_, resource, callback, 1, argv, asyncContext_);
    }
  }

  // Forgets a request that is back or dropped; the last one lets the loop end, or the clean-up go on.
  void let(Out::iterator found) {
    delete found->second;
    out_.erase(found);
    if (!out_.empty()) return;
    uv_unref(reinterpret_cast<uv_handle_t*>(&wakeUp_));
    if (cleanupDone_ != nullptr) close();
  }

  static void onEnvironmentCleanup(void* self, void (*done)(void*), void* doneArgument) {
    auto* requests = static_cast<PoolRequests*>(self);
    requests->cleanupDone_ = done;
    requests->cleanupDoneArgument_ = doneArgument;
    node::EmitAsyncDestroy(requests->isolate_, requests->asyncContext_);
    std::vector<Out::iterator> waiting;
    for (auto it = requests->out_.begin(); it != requests->out_.end(); ++it) {
      if (WorkPool::process().cancel(it->second)) waiting.push_back(it);
    }
    const bool none = requests->out_.empty();
    for (const auto& it : waiting) requests->let(it);  // the last one closes
    if (none) requests->close();
  }

  void close() {
    uv_close(reinterpret_cast<uv_handle_t*>(&wakeUp_), [](uv_handle_t* handle) {
      auto* requests = static_cast<PoolRequests*>(handle->data);
      requests->cleanupDone_(requests->cleanupDoneArgument_);
      delete requests;
    });
  }

  v8::Isolate* isolate_;
  node::AsyncCleanupHookHandle cleanupHook_;
  uv_async_t wakeUp_;
  Nan::Persistent<v8::Object> resource_;
  node::async_context asyncContext_;
  Out out_;  // by id; only touched on the environment's thread
  double lastId_ = 0;
  std::mutex doneMutex_;
  std::vector<PoolRequest*> done_;
  void (*cleanupDone_)(void*) = nullptr;
  void* cleanupDoneArgument_ = nullptr;
};

void PoolRequest::finished() { owner_->finished(this); }

PoolRequests* requestsOf(const Nan::FunctionCallbackInfo<v8::Value>& info) {
  return static_cast<PoolRequests*>(info.Data().As<v8::External>()->Value());
}

// hashSync(input, mode) -> result
void HashSync(const Nan::FunctionCallbackInfo<v8::Value>& info) {
  HashInput input;
  if (!readInput(info[0], input)) return Nan::ThrowTypeError("expected a path or bytes");
  if (!readMode(info[1], input)) return Nan::ThrowTypeError("expected a mode of 0, 1 or 2");
  info.GetReturnValue().Set(resultObject(input.hash(), input.mode));
}

// hash(input, mode, callback) -> id: callback(result) later, from the add-on's pool.
void Hash(const Nan::FunctionCallbackInfo<v8::Value>& info) {
  HashInput input;
  if (!readInput(info[0], input)) return Nan::ThrowTypeError("expected a path or bytes");
  if (!readMode(info[1], input)) return Nan::ThrowTypeError("expected a mode of 0, 1 or 2");
  if (!info[2]->IsFunction()) return Nan::ThrowTypeError("expected a callback");
  info.GetReturnValue().Set(requestsOf(info)->submit(new HashRequest(std::move(input), info[2].As<v8::Function>())));
}

// thumbnail(input, maxSide, quality, callback) -> id: callback(result) later, from the add-on's pool.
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
  info.GetReturnValue().Set(requestsOf(info)->submit(
      new ThumbnailRequest(std::move(input), info[3].As<v8::Function>(), maxSide, static_cast<int>(quality))));
}

// cancel(id) -> whether the request was still waiting for a thread: it then never runs, and its
// callback is never called.
void Cancel(const Nan::FunctionCallbackInfo<v8::Value>& info) {
  if (!info[0]->IsNumber()) return Nan::ThrowTypeError("expected a request's number");
  info.GetReturnValue().Set(requestsOf(info)->cancel(Nan::To<double>(info[0]).FromJust()));
}

// setThreads(count): the size of the add-on's pool, for the whole process; 0 for the default,
// the cores the process may use.
void SetThreads(const Nan::FunctionCallbackInfo<v8::Value>& info) {
  if (!info[0]->IsUint32()) return Nan::ThrowTypeError("expected a number of threads");
  WorkPool::process().setThreads(Nan::To<uint32_t>(info[0]).FromJust());
}

// poolState(resetPeak) -> { threads, running, waiting, peakRunning }: the pool's size, the jobs of
// the whole process that run and wait, and the most that ran at once since the last reset.
void PoolState(const Nan::FunctionCallbackInfo<v8::Value>& info) {
  const WorkPool::State state = WorkPool::process().state(info[0]->IsTrue());
  v8::Local<v8::Object> object = Nan::New<v8::Object>();
  Nan::Set(object, Nan::New("threads").ToLocalChecked(), Nan::New<v8::Number>(static_cast<double>(state.threads)));
  Nan::Set(object, Nan::New("running").ToLocalChecked(), Nan::New<v8::Number>(static_cast<double>(state.running)));
  Nan::Set(object, Nan::New("waiting").ToLocalChecked(), Nan::New<v8::Number>(static_cast<double>(state.waiting)));
  Nan::Set(object, Nan::New("peakRunning").ToLocalChecked(), Nan::New<v8::Number>(static_cast<double>(state.peakRunning)));
  info.GetReturnValue().Set(object);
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

// keepLargeBuffers(bytes): a bound on what the process keeps of its large decode buffers between
// hashes, below what the memory limit leaves them (no other bound unless set; 0: none kept).
void KeepLargeBuffers(const Nan::FunctionCallbackInfo<v8::Value>& info) {
  if (!info[0]->IsUint32()) return Nan::ThrowTypeError("expected a size in bytes");
  glimmark::LargeBuffer::setKeptBound(Nan::To<uint32_t>(info[0]).FromJust());
}

// keptLargeBuffers(): the bytes that all threads of the process keep of those buffers now, the
// ones that hashed through the module of the five exports included.
void KeptLargeBuffers(const Nan::FunctionCallbackInfo<v8::Value>& info) {
  info.GetReturnValue().Set(Nan::New<v8::Number>(static_cast<double>(glimmark::LargeBuffer::kept())));
}

// setMemoryLimit(bytes): what the decodes in flight in the process may hold together of
// whole-image memory (memory_budget.h); a decode that would pass it waits.
void SetMemoryLimit(const Nan::FunctionCallbackInfo<v8::Value>& info) {
  if (!info[0]->IsNumber()) return Nan::ThrowTypeError("expected a size in bytes");
  const double bytes = Nan::To<double>(info[0]).FromJust();
  if (!(bytes >= 1)) return Nan::ThrowRangeError("the memory limit is at least 1 byte");
  glimmark::MemoryReservation::setLimit(bytes >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(bytes));
  glimmark::LargeBuffer::fitKeptToLimit();
}

// memoryUse() -> { limit, held, waiting, kept }: the limit, what decodes in flight hold of it, how
// many decodes wait for it, and what is kept of large decode buffers within it.
void MemoryUse(const Nan::FunctionCallbackInfo<v8::Value>& info) {
  v8::Local<v8::Object> object = Nan::New<v8::Object>();
  Nan::Set(object, Nan::New("limit").ToLocalChecked(),
           Nan::New<v8::Number>(static_cast<double>(glimmark::MemoryReservation::limit())));
  Nan::Set(object, Nan::New("held").ToLocalChecked(),
           Nan::New<v8::Number>(static_cast<double>(glimmark::MemoryReservation::held())));
  Nan::Set(object, Nan::New("waiting").ToLocalChecked(),
           Nan::New<v8::Number>(static_cast<double>(glimmark::MemoryReservation::waiting())));
  Nan::Set(object, Nan::New("kept").ToLocalChecked(),
           Nan::New<v8::Number>(static_cast<double>(glimmark::LargeBuffer::kept())));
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
  WorkPool::process().setDefaultThreads(uv_available_parallelism());
  v8::Local<v8::External> requests = Nan::New<v8::External>(new PoolRequests(v8::Isolate::GetCurrent()));
  Nan::Set(exports, Nan::New("engineVersion").ToLocalChecked(), Nan::New<v8::Int32>(glimmark::kEngineVersion));
  Nan::SetMethod(exports, "hashSync", HashSync);
  Nan::SetMethod(exports, "hash", Hash, requests);
  Nan::SetMethod(exports, "thumbnail", MakeThumbnail, requests);
  Nan::SetMethod(exports, "cancel", Cancel, requests);
  Nan::SetMethod(exports, "setThreads", SetThreads);
  Nan::SetMethod(exports, "poolState", PoolState);
  Nan::SetMethod(exports, "mapLargeAllocations", MapLargeAllocations);
  Nan::SetMethod(exports, "keepLargeBuffers", KeepLargeBuffers);
  Nan::SetMethod(exports, "keptLargeBuffers", KeptLargeBuffers);
  Nan::SetMethod(exports, "memoryToDecode", MemoryToDecode);
  Nan::SetMethod(exports, "setMemoryLimit", SetMemoryLimit);
  Nan::SetMethod(exports, "memoryUse", MemoryUse);
}

}  // namespace

NODE_MODULE_CONTEXT_AWARE(GlimmarkApi, registerInContext)
