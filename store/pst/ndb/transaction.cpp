// Changing a file: not yet.
#include "store/pst/ndb/engine.h"

namespace pst::ndb {

namespace {
[[noreturn]] void notYet() { throw Error("writing PST files is not built yet"); }
}  // namespace

void Engine::loadSpace() {}
void Engine::initialize() { notYet(); }
Nid Engine::newNid(std::uint8_t) { notYet(); }
void Engine::putNode(Nid, Nid, const NodeImage &) { notYet(); }
void Engine::deleteNode(Nid) { notYet(); }
std::unique_ptr<DataWriter> Engine::writeData() { notYet(); }
void Engine::commit() { notYet(); }
void Engine::rollback() {}
void Engine::close() {}

}  // namespace pst::ndb
