// The registry as a host sees it: roles of one port share one adapter,
// the adapter lives while a role is held, and every refusal says why.
#include <gtest/gtest.h>

#include "plugin_fixture.h"

namespace qvtest {
namespace {

const char kRegistryFile[] = "common_filter_3rd_mgr";

void* objectOf(void* interface) { return interface; }

class RegistryTest : public PluginTest {};

TEST_F(RegistryTest, FourRolesOfAPortAreOneObject) {
  const std::string name = "orva";
  CISourceFilter* source = module->createSourceFilter(7, name);
  CISplitterFilter* splitter = module->createSplitterFilter(7, name);
  CIDecoderFilter* decoder = module->createDecoderFilter(7, name);
  CIRenderFilter* render = module->createRenderFilter(7, name);
  ASSERT_TRUE(source && splitter && decoder && render);

  // The role pointers address different base parts of the object and cannot be compared directly.
  // A dynamic_cast to void* gives the start of the complete object, which is equal only if the
  // roles share one adapter.
  void* object = dynamic_cast<void*>(source);
  EXPECT_EQ(object, dynamic_cast<void*>(splitter));
  EXPECT_EQ(object, dynamic_cast<void*>(decoder));
  EXPECT_EQ(object, dynamic_cast<void*>(render));
  CIMediaOperate* media = module->getMediaOperateInstance(7);
  ASSERT_NE(media, nullptr);
  EXPECT_EQ(object, dynamic_cast<void*>(media));
  // This cast goes sideways, from one interface of the adapter to another, and must arrive at the
  // same pointer that the lookup returned.
  EXPECT_EQ(dynamic_cast<CIMediaOperate*>(source), media);

  for (const std::string& got : {source->getFilterName(), splitter->getFilterName(),
                                 decoder->getFilterName(), render->getFilterName()}) {
    EXPECT_EQ(got, "orva");
  }
  // A delete returns 0 when done and 1 when refused, so the sum is 0 only if all four succeed. C++
  // leaves the order of these calls open, so the registry must accept any order.
  EXPECT_EQ(0, module->deleteSourceFilter(7) + module->deleteSplitterFilter(7) +
                   module->deleteDecoderFilter(7) + module->deleteRenderFilter(7));
  (void)objectOf;
}

TEST_F(RegistryTest, LastReleasedRoleDestroysTheObjectAndNamesItsRole) {
  ASSERT_NE(module->createSourceFilter(3, "a"), nullptr);
  ASSERT_NE(module->createRenderFilter(3, "a"), nullptr);

  // The source role is still held, so this only drops the render role. It returns 0 like a final
  // delete; the missing log line is what tells the two apart.
  EXPECT_EQ(0, module->deleteRenderFilter(3));
  EXPECT_NE(module->getMediaOperateInstance(3), nullptr) << "a held role keeps the object";
  EXPECT_TRUE(log.withMessage("[CThirdAdapterFilterMgr::deleteRenderFilter] [PortID: 3] the "
                              "render filter object is deleted.")
                  .empty());

  EXPECT_EQ(0, module->deleteSourceFilter(3));
  EXPECT_EQ(module->getMediaOperateInstance(3), nullptr);
  // The line names the role whose delete ended the object, here source, although the render role
  // was released before it.
  EXPECT_TRUE(log.has(1, 0, kRegistryFile,
                      "[CThirdAdapterFilterMgr::deleteSourceFilter] [PortID: 3] the source filter "
                      "object is deleted."))
      << join(log.messages());
}

TEST_F(RegistryTest, RoleFlagsAreStatesNotCounts) {
  ASSERT_NE(module->createDecoderFilter(4, "a"), nullptr);
  // Creating a role that is already held sets the same flag again. With counting, two creates
  // would need two deletes; here the first delete destroys the object and the second is refused
  // with 1.
  ASSERT_NE(module->createDecoderFilter(4, "a"), nullptr);
  EXPECT_EQ(0, module->deleteDecoderFilter(4));
  EXPECT_EQ(module->getMediaOperateInstance(4), nullptr) << "one delete releases a role";
  EXPECT_EQ(1, module->deleteDecoderFilter(4));
}

TEST_F(RegistryTest, DeletingARoleNeverCreatedWhileAnotherIsHeldChangesNothing) {
  ASSERT_NE(module->createSplitterFilter(9, "a"), nullptr);
  // The result depends on whether the port has an object, not on whether this role was held. Port
  // 9 has one through its splitter role, so the call returns 0 and the object stays.
  EXPECT_EQ(0, module->deleteRenderFilter(9));
  EXPECT_NE(module->getMediaOperateInstance(9), nullptr);
  EXPECT_EQ(0, module->deleteSplitterFilter(9));
  EXPECT_EQ(module->getMediaOperateInstance(9), nullptr);
}

TEST_F(RegistryTest, DeleteWithoutObjectIsRefusedWithItsRoleMessage) {
  struct Case {
    // A pointer to member lets one loop run through the four delete functions of the module.
    QvDeleteFilterFn PluginModule::*fn;
    const char* message;
  };
  const Case cases[] = {
      {&PluginModule::deleteSourceFilter,
       "[CThirdAdapterFilterMgr::deleteSourceFilter] [PortID: 11] not exist the source filter."},
      {&PluginModule::deleteSplitterFilter,
       "[CThirdAdapterFilterMgr::deleteSplitterFilter] [PortID: 11] not exist the splitter "
       "filter."},
      {&PluginModule::deleteDecoderFilter,
       "[CThirdAdapterFilterMgr::deleteDecoderFilter] [PortID: 11] not exist the decoder "
       "filter."},
      {&PluginModule::deleteRenderFilter,
       "[CThirdAdapterFilterMgr::deleteRenderFilter] [PortID: 11] not exist the render filter."},
  };
  for (const Case& c : cases) {
    log.clear();
    // The outer parentheses are needed because a call binds tighter than the .* operator. Port 11
    // was never created, so each role must be refused with its own message.
    EXPECT_EQ(1, ((*module).*(c.fn))(11));
    EXPECT_TRUE(log.has(4, 1, kRegistryFile, c.message)) << join(log.messages());
  }
  // A second delete of the last role finds nothing either.
  ASSERT_NE(module->createRenderFilter(11, "a"), nullptr);
  // Render is the only role held, so this delete destroys the object. The next one then meets the
  // same state as a port that never existed and logs the render message, cases[3].
  EXPECT_EQ(0, module->deleteRenderFilter(11));
  log.clear();
  EXPECT_EQ(1, module->deleteRenderFilter(11));
  EXPECT_TRUE(log.has(4, 1, kRegistryFile, cases[3].message));
}

TEST_F(RegistryTest, ExistingPortKeepsItsFirstName) {
  CISourceFilter* first = module->createSourceFilter(5, "first");
  // The port already has an object, so only the render role is added and the name "second" is
  // dropped without an error.
  CIRenderFilter* second = module->createRenderFilter(5, "second");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(dynamic_cast<void*>(first), dynamic_cast<void*>(second));
  EXPECT_EQ(second->getFilterName(), "first");
  // Both roles have to go before the port is created again. If one were still held, the old object
  // would live on and keep the name "first".
  module->deleteSourceFilter(5);
  module->deleteRenderFilter(5);

  // A port created again after its release is a fresh object.
  CIDecoderFilter* again = module->createDecoderFilter(5, "third");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->getFilterName(), "third");
  module->deleteDecoderFilter(5);
}

TEST_F(RegistryTest, MediaOperateLookupNeitherCreatesNorLogs) {
  log.clear();
  EXPECT_EQ(module->getMediaOperateInstance(12), nullptr);
  // A delete on an unknown port logs a refusal, but this lookup stays silent, so a host may use it
  // to ask whether a port exists.
  EXPECT_TRUE(log.records().empty());
  EXPECT_EQ(1, module->deleteSourceFilter(12)) << "the lookup must not have created port 12";
}

TEST_F(RegistryTest, ExtremePortNumbersAreOrdinaryKeys) {
  {
    Port low(*module, 0);
    // This is the largest 32-bit unsigned value. It must not be taken for a "no port" mark, nor
    // appear as -1 in the log line checked below.
    Port high(*module, 4294967295u);
    EXPECT_NE(dynamic_cast<void*>(low.source), dynamic_cast<void*>(high.source));
    EXPECT_EQ(module->getMediaOperateInstance(0), low.as<CIMediaOperate>());
    EXPECT_EQ(module->getMediaOperateInstance(4294967295u), high.as<CIMediaOperate>());
    // Releasing port 0 must leave the other one alone; a key cut short or mixed up would show in
    // the next check.
    EXPECT_EQ(0, low.release());
    EXPECT_NE(module->getMediaOperateInstance(4294967295u), nullptr);
  }
  // The second port is released when the block ends. The line names the render role, so that was
  // the last of its roles to be released.
  EXPECT_TRUE(log.has(1, 0, kRegistryFile,
                      "[CThirdAdapterFilterMgr::deleteRenderFilter] [PortID: 4294967295] the "
                      "render filter object is deleted."));
}

TEST_F(RegistryTest, StubsGiveTheirFixedResultsSilently) {
  Port port(*module, 21);
  // Creating the port may log, so the log is emptied here and the silence checked at the end
  // covers the stub calls alone.
  log.clear();
  auto* source = port.as<CISourceFilter>();
  auto* media = port.as<CIMediaOperate>();
  auto* splitter = port.as<CISplitterFilter>();
  auto* decoder = port.as<CIDecoderFilter>();
  auto* render = port.as<CIRenderFilter>();
  auto* parse = port.as<CIParseDataOutput>();
  auto* decoderInfo = port.as<CISetDecoderInfo>();
  auto* decodeOutput = port.as<CIDecodeDataOutput>();
  struct Case {
    const char* what;
    std::uint32_t got;
    std::uint32_t want;
  };
  // The stubs run while this table is being built, from top to bottom, and the loop afterwards
  // only compares the stored results. Most return 0; the entries with another value are fixed
  // answers too and do not depend on the arguments' meaning.
  const Case cases[] = {
      {"sourceOpA", source->sourceOpA(5), 0},
      {"sourceOpD", source->sourceOpD(), 0},
      {"sourceOpE", source->sourceOpE(1, 2, 3), 0},
      {"mediaOpA", media->mediaOpA(1), 0},
      {"mediaOpB", media->mediaOpB(1), 0},
      {"mediaOpC", media->mediaOpC(1), 0},
      {"getMediaValue", static_cast<std::uint32_t>(media->getMediaValue()), 0},
      {"mediaOpE", media->mediaOpE(), 0},
      {"splitterOpA", splitter->splitterOpA(1, 2, 3), 0},
      {"decoderOpA", decoder->decoderOpA(1), 0},
      {"decoderOpB", decoder->decoderOpB(1), 0},
      {"decoderOpD", decoder->decoderOpD(1, 2), 14711},
      {"decoderOpE", decoder->decoderOpE(1), 1},
      {"renderOpB", render->renderOpB(1), 0},
      {"renderOpC", render->renderOpC(1), 14817},
      {"renderOpD", render->renderOpD(1, 2), 14719},
      {"setPlayWnd", render->setPlayWnd(0x1234, 9), 0},
      {"parseOutputOpA", parse->parseOutputOpA(1, 2), 0},
      {"parseOutputOpC", parse->parseOutputOpC(1, 2), 0},
      {"decoderInfoOpA", decoderInfo->decoderInfoOpA(1), 0},
      {"decoderInfoOpB", decoderInfo->decoderInfoOpB(1), 0},
      {"decoderInfoOpC", decoderInfo->decoderInfoOpC(1), 0},
      {"decoderInfoOpD", decoderInfo->decoderInfoOpD(1), 0},
      {"decodeOutputOpB", decodeOutput->decodeOutputOpB(1, 2), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  // No result is checked for the calls from here on; what counts is that they leave the log and
  // the journal empty.
  source->sourceOpB();
  source->setRemoteAddr("10.0.0.1", 80);
  source->sourceOpC(1);
  media->mediaOpD(1);
  media->mediaOpF(1);
  splitter->splitterOpB();
  decoder->decoderOpC();
  render->renderOpA();
  parse->parseOutputOpB(1);
  parse->parseOutputOpD(1);
  decodeOutput->decodeOutputOpA(1);
  decodeOutput->decodeOutputOpC(1);
  port.as<CISnatchPicture>()->snatchOpA(1);
  EXPECT_TRUE(log.records().empty()) << join(log.messages());
  // An empty journal shows that none of the stubs reached the playback library, not even to
  // initialise it.
  EXPECT_TRUE(scripted().journal().empty()) << join(scripted().journal());
}

}  // namespace
}  // namespace qvtest
