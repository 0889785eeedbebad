// Costs of the request and activation paths as the number of objects grows.
//
// BENCH_MAX_OBJECTS (default 1000000) caps the sizes, so that a slow build
// can still be measured at the smaller ones.
#include "bench_support.h"
#include "poainfo.h"
#include "ping.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using bench::Echo;

long max_objects() {
  static const long max = [] {
    const char* v = std::getenv("BENCH_MAX_OBJECTS");
    return v ? std::atol(v) : 1000000L;
  }();
  return max;
}

bool too_big(benchmark::State& state, long n) {
  if (n <= max_objects()) return false;
  state.SkipWithError("above BENCH_MAX_OBJECTS");
  return true;
}

PortableServer::ObjectId* user_id(long i) {
  const std::string text = "obj" + std::to_string(i);
  return PortableServer::string_to_ObjectId(text.c_str());
}

// One POA whose population only grows; benchmarks of increasing sizes share it.
struct Population {
  PortableServer::POA* poa = bench::make_poa({});
  std::vector<std::unique_ptr<Echo>> servants;
  std::vector<PortableServer::ObjectId*> ids;

  void grow_to(long n) {
    CORBA::Environment env;
    while (static_cast<long>(servants.size()) < n) {
      servants.emplace_back(new Echo);
      ids.push_back(poa->activate_object(servants.back().get(), env));
    }
  }
  CORBA::Object* reference(long index) {
    CORBA::Environment env;
    return poa->id_to_reference(*ids[index], env);
  }
};

Population& population() {
  static Population p;
  return p;
}

// A collocated request on the newest (arg 1 = 0) or oldest (1) object of a
// POA holding arg 0 active objects.
void BM_CollocatedRequest(benchmark::State& state) {
  const long n = state.range(0);
  if (too_big(state, n)) return;
  Population& p = population();
  p.grow_to(n);
  CORBA::Object* target = p.reference(state.range(1) == 0 ? n - 1 : 0);
  for (auto _ : state) {
    if (!bench::request(target->get_ref())) state.SkipWithError("request failed");
  }
  CORBA::release(target);
}
BENCHMARK(BM_CollocatedRequest)
    ->ArgsProduct({{1, 1000, 100000, 1000000}, {0, 1}})
    ->ArgNames({"objects", "oldest"})
    ->Unit(benchmark::kMicrosecond);

// The same request as a stub makes it: the core's client request library
// (request_create, encode, send, receive, decode) on the newest object of a
// POA holding arg 0 active objects.
void BM_CollocatedStubRequest(benchmark::State& state) {
  const long n = state.range(0);
  if (too_big(state, n)) return;
  Population& p = population();
  p.grow_to(n);
  CORBA::Object* target = p.reference(n - 1);
  for (auto _ : state) {
    if (!bench::lib_request(target->get_ref())) state.SkipWithError("request failed");
  }
  CORBA::release(target);
}
BENCHMARK(BM_CollocatedStubRequest)->Arg(1)->Arg(1000000)->ArgNames({"objects"})->Unit(benchmark::kMicrosecond);

// A servant of the generated Bench::Pinger skeleton (bench/ping.idl).
class Pinger : public POA_Bench::Pinger {
 public:
  CORBA::Long ping(CORBA::Long n) override { return n + 1; }
};

// A Pinger of this process, the newest of a POA holding `others` other
// active objects, while this lives.
struct NewestPinger {
  explicit NewestPinger(long others) : poa(population().poa) {
    population().grow_to(others);
    CORBA::Environment env;
    id.reset(poa->activate_object(&servant, env));
    obj = poa->id_to_reference(*id, env);
  }
  ~NewestPinger() {
    CORBA::Environment env;
    poa->deactivate_object(*id, env);
  }
  static inline Pinger servant;
  PortableServer::POA* poa;
  std::unique_ptr<PortableServer::ObjectId> id;
  CORBA::Object_var obj;
};

// The generated stub's `ping` on a Pinger of this process, the newest of a
// POA holding arg 0 other active objects: the direct call of the servant.
void BM_CollocatedGeneratedCall(benchmark::State& state) {
  const long n = state.range(0);
  if (too_big(state, n)) return;
  NewestPinger target(n);
  Bench::Pinger_var pinger = Bench::Pinger::_narrow(target.obj.in());
  CORBA::Long v = 0;
  for (auto _ : state) benchmark::DoNotOptimize(v = pinger->ping(v));
  if (v != static_cast<CORBA::Long>(state.iterations())) state.SkipWithError("wrong answers");
}
BENCHMARK(BM_CollocatedGeneratedCall)->Arg(1)->Arg(1000000)->ArgNames({"objects"});

// `_non_existent` through a plain object reference on a Pinger of this
// process, the newest of a POA holding arg 0 other active objects.
void BM_CollocatedBaseOperation(benchmark::State& state) {
  const long n = state.range(0);
  if (too_big(state, n)) return;
  NewestPinger target(n);
  CORBA::Environment env;
  CORBA::Boolean gone = 0;
  for (auto _ : state) benchmark::DoNotOptimize(gone |= target.obj->_non_existent(env));
  if (gone) state.SkipWithError("wrong answers");
}
BENCHMARK(BM_CollocatedBaseOperation)->Arg(1)->Arg(1000000)->ArgNames({"objects"});

// Cost per object of the last thousand activations into a POA that ends
// with arg 0 objects.
void BM_ActivateLastThousand(benchmark::State& state) {
  const long n = state.range(0);
  if (too_big(state, n)) return;
  double ns_per_object = 0;
  for (auto _ : state) {
    state.PauseTiming();
    CORBA::Environment env;
    PortableServer::POA* poa = bench::make_poa({});
    std::vector<Echo> servants(n);
    for (long i = 0; i < n - 1000; ++i) delete poa->activate_object(&servants[i], env);
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    for (long i = n - 1000; i < n; ++i) delete poa->activate_object(&servants[i], env);
    ns_per_object = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / 1000;
    state.PauseTiming();
    poa->destroy(0, 0, env);
    CORBA::release(poa);
    state.ResumeTiming();
  }
  state.counters["ns_per_object"] = ns_per_object;
}
BENCHMARK(BM_ActivateLastThousand)
    ->Arg(1000)->Arg(100000)->Arg(1000000)
    ->ArgNames({"objects"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// A million activations into a SYSTEM_ID, UNIQUE_ID, RETAIN POA, and the
// memory each active object takes (slot, ObjectId, indexes; servants are
// allocated before the measurement).
void BM_ActivateAll(benchmark::State& state) {
  const long n = state.range(0);
  if (too_big(state, n)) return;
  double bytes_per_object = 0;
  for (auto _ : state) {
    state.PauseTiming();
    CORBA::Environment env;
    PortableServer::POA* poa = bench::make_poa({});
    std::vector<Echo> servants(n);
    std::vector<PortableServer::ObjectId*> ids(n);
    const size_t before = bench::resident_bytes();
    state.ResumeTiming();
    for (long i = 0; i < n; ++i) ids[i] = poa->activate_object(&servants[i], env);
    state.PauseTiming();
    bytes_per_object = static_cast<double>(bench::resident_bytes() - before) / n -
                       static_cast<double>(sizeof(PortableServer::ObjectId));
    for (auto* id : ids) delete id;
    poa->destroy(0, 0, env);
    CORBA::release(poa);
    state.ResumeTiming();
  }
  state.counters["bytes_per_object"] = bytes_per_object;
}
BENCHMARK(BM_ActivateAll)->Arg(10000)->Arg(1000000)->ArgNames({"objects"})->Iterations(1)->Unit(benchmark::kMillisecond);

// Deactivating and reactivating one object in a USER_ID POA holding arg 0.
void BM_Churn(benchmark::State& state) {
  const long n = state.range(0);
  if (too_big(state, n)) return;
  CORBA::Environment env;
  bench::PolicySet policies;
  policies.id_assignment = PortableServer::USER_ID;
  PortableServer::POA* poa = bench::make_poa(policies);
  std::vector<Echo> servants(n);
  std::vector<PortableServer::ObjectId*> ids(n);
  for (long i = 0; i < n; ++i) {
    ids[i] = user_id(i);
    poa->activate_object_with_id(*ids[i], &servants[i], env);
  }
  long i = 0;
  for (auto _ : state) {
    const long k = (i++ * 7919) % n;
    poa->deactivate_object(*ids[k], env);
    poa->activate_object_with_id(*ids[k], &servants[k], env);
  }
  for (auto* id : ids) delete id;
  poa->destroy(0, 0, env);
  CORBA::release(poa);
}
BENCHMARK(BM_Churn)->Arg(1000)->Arg(100000)->Arg(1000000)->ArgNames({"objects"})->Unit(benchmark::kMicrosecond);

// A default servant that has already served arg 0 distinct ObjectIds serves
// requests for new ones.
void BM_DefaultServant(benchmark::State& state) {
  const long n = state.range(0);
  if (too_big(state, n)) return;
  static PortableServer::POA* poa = nullptr;
  static Echo servant;
  static long served = 0;
  CORBA::Environment env;
  if (!poa) {
    bench::PolicySet policies;
    policies.id_assignment = PortableServer::USER_ID;
    policies.uniqueness = PortableServer::MULTIPLE_ID;
    policies.processing = PortableServer::USE_DEFAULT_SERVANT;
    poa = bench::make_poa(policies);
    poa->set_servant(&servant, env);
  }
  auto serve_new = [&]() {
    std::unique_ptr<PortableServer::ObjectId> id(user_id(served++));
    CORBA::Object* ref = poa->create_reference_with_id(*id, "IDL:Bench/Echo:1.0", env);
    const bool ok = bench::request(ref->get_ref());
    CORBA::release(ref);
    return ok;
  };
  while (served < n) serve_new();
  for (auto _ : state) {
    if (!serve_new()) state.SkipWithError("request failed");
  }
}
BENCHMARK(BM_DefaultServant)->Arg(1000)->Arg(100000)->Arg(1000000)->ArgNames({"served"})->Unit(benchmark::kMicrosecond);

// The POA tree at scale: a parent with 1,000 children and a path 20 POAs
// deep, both under the root. Arg 0 picks the target POA: 0 the oldest of the
// 1,000 siblings (the last one a walk of the children reaches), 1 the
// deepest POA of the path.
struct Tree {
  PortableServer::POA* wide = bench::make_poa({});
  std::vector<PortableServer::POA*> siblings;
  std::vector<PortableServer::POA*> path;
  Echo servant;
  PortableServer::POA* target[2] = {nullptr, nullptr};
  CORBA::Object* object[2] = {nullptr, nullptr};

  Tree() {
    CORBA::Environment env;
    PortableServer::POAManager* manager = wide->the_POAManager(env);
    for (int i = 0; i < 1000; ++i) {
      const std::string name = "sibling" + std::to_string(i);
      siblings.push_back(wide->create_POA(name.c_str(), manager, CORBA::PolicyList(), env));
    }
    PortableServer::POA* parent = bench::make_poa({});
    for (int i = 0; i < 20; ++i) {
      const std::string name = "level" + std::to_string(i);
      parent = parent->create_POA(name.c_str(), manager, CORBA::PolicyList(), env);
      path.push_back(parent);
    }
    CORBA::release(manager);
    target[0] = siblings.front();
    target[1] = path.back();
    for (int k = 0; k < 2; ++k) {
      std::unique_ptr<PortableServer::ObjectId> id(target[k]->activate_object(&servant, env));
      object[k] = target[k]->id_to_reference(*id, env);
    }
  }
};

Tree& tree() {
  static Tree t;
  return t;
}

// Finding the record behind a POA facade: the first step of every facade
// operation.
void BM_FindPOAInfo(benchmark::State& state) {
  PortableServer::POA* facade = tree().target[state.range(0)];
  CORBA::Environment env;
  for (auto _ : state) {
    if (POAInfo::findPOAInfo(facade, env) == nullptr) state.SkipWithError("record not found");
  }
}
BENCHMARK(BM_FindPOAInfo)->Arg(0)->Arg(1)->ArgNames({"deep"});

// find_POA of the oldest of 1,000 children, through the parent's facade.
void BM_FindChild(benchmark::State& state) {
  Tree& t = tree();
  CORBA::Environment env;
  for (auto _ : state) {
    PortableServer::POA* child = t.wide->find_POA("sibling0", 0, env);
    CORBA::release(child);
  }
}
BENCHMARK(BM_FindChild);

// A collocated request on an object of the target POA: dispatch walks the
// names of its reference data from the root.
void BM_TreeRequest(benchmark::State& state) {
  CORBA::Object* target = tree().object[state.range(0)];
  for (auto _ : state) {
    if (!bench::request(target->get_ref())) state.SkipWithError("request failed");
  }
}
BENCHMARK(BM_TreeRequest)->Arg(0)->Arg(1)->ArgNames({"deep"})->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
