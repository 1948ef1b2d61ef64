// The shader JIT's layer over LLVM: the function builder and the engines.
// This is the only file that includes LLVM's headers. Debian's LLVM is built
// without exceptions, so nothing here may throw through an LLVM call.
#include <atomic>
#include <cstdio>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <llvm/ADT/SmallString.h>
#include <llvm/ExecutionEngine/Orc/CompileUtils.h>
#include <llvm/ExecutionEngine/Orc/Core.h>
#include <llvm/ExecutionEngine/Orc/ExecutionUtils.h>
#include <llvm/ExecutionEngine/Orc/JITTargetMachineBuilder.h>
#include <llvm/ExecutionEngine/Orc/LLJIT.h>
#include <llvm/ExecutionEngine/Orc/Mangling.h>
#include <llvm/ExecutionEngine/Orc/ThreadSafeModule.h>
#include <llvm/IR/DiagnosticInfo.h>
#include <llvm/IR/DiagnosticPrinter.h>
#include <llvm/IR/IRBuilder.h>
#include <llvm/IR/Intrinsics.h>
#include <llvm/IR/LLVMContext.h>
#include <llvm/IR/LegacyPassManager.h>
#include <llvm/IR/Module.h>
#include <llvm/IR/Verifier.h>
#include <llvm/Passes/PassBuilder.h>
#include <llvm/Support/Host.h>
#include <llvm/Support/TargetSelect.h>
#include <llvm/Support/raw_ostream.h>
#include <llvm/Target/TargetMachine.h>
#include <llvm/Transforms/Utils/Cloning.h>

#include "orvane_gpu/shader/jit/context.h"
#include "orvane_gpu/shader/jit/engine.h"
#include "platform/log.h"

namespace orvane_gpu::shader::jit {

namespace {

// Builds native code from emitted shader bodies with LLVM. build_function takes the tier's shared
// engine, opens a fresh library in it, lets emit_ir run the caller's body against a
// FunctionBuilder, optimises the module, adds it and looks up its address. FunctionBuilder is a
// thin layer over IRBuilder that tracks blocks, seals and variables itself and aborts on misuse.
// Errors that LLVM reports come back as text instead. The returned JitModule owns the library, so
// the function pointer is good just as long as that object lives.
[[noreturn]] void builder_fault(const char* what) {
    std::fprintf(stderr, "shader jit builder: %s\n", what);
    std::abort();
}

// Handles are untyped outside this layer; the cast back relies on each having been made by wrap.
llvm::Value* raw(Value v) { return static_cast<llvm::Value*>(v.handle); }
Value wrap(llvm::Value* v) { return Value{v}; }

}  // namespace

// ---------------------------------------------------------------------------
// Function builder

struct FunctionBuilder::Impl {
    // Block 0 is the entry and the insertion point starts there, so a body can emit at once
    // without a switch_to.
    Impl(llvm::LLVMContext& context, llvm::Function* function)
        : context(context), function(function), ir(context) {
        i32 = llvm::Type::getInt32Ty(context);
        i64 = llvm::Type::getInt64Ty(context);
        f32 = llvm::Type::getFloatTy(context);
        v4f32 = llvm::FixedVectorType::get(f32, 4);
        v4i32 = llvm::FixedVectorType::get(i32, 4);
        blocks.push_back(llvm::BasicBlock::Create(context, "entry", function));
        sealed.push_back(false);
        ir.SetInsertPoint(blocks[0]);
    }

    // The builder at a position that still takes instructions.
    llvm::IRBuilder<>& at() {
        llvm::BasicBlock* block = ir.GetInsertBlock();
        // LLVM itself would append after a terminator and produce a broken block; stopping here
        // shows the mistake where it is made.
        if (!block || block->getTerminator()) builder_fault("an instruction outside a block");
        return ir;
    }

    // Addresses travel as 64-bit integers and become pointers just here. The offset is in bytes,
    // hence the step through an i8 pointer before the cast to the wanted type.
    llvm::Value* pointer(Value address, std::uint32_t offset, llvm::Type* type) {
        auto& b = at();
        llvm::Type* i8 = llvm::Type::getInt8Ty(context);
        llvm::Value* base = b.CreateIntToPtr(raw(address), i8->getPointerTo());
        llvm::Value* field = b.CreateConstInBoundsGEP1_64(i8, base, offset);
        return b.CreateBitCast(field, type->getPointerTo());
    }

    // Resolves a branch target and enforces the seal: once a block is sealed, its set of
    // predecessors is final.
    llvm::BasicBlock* target(Block block) {
        if (block.index >= blocks.size()) builder_fault("a block that was never created");
        if (sealed[block.index]) builder_fault("a branch into a sealed block");
        return blocks[block.index];
    }

    // Run once the body has succeeded. LLVM requires a terminator in each block; the seal is this
    // builder's own rule, and a missing one means that the caller's count of branches was off.
    void finish() {
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            if (!sealed[i]) builder_fault("a block left unsealed");
            if (!blocks[i]->getTerminator()) builder_fault("a block without an end");
        }
    }

    llvm::Type* type_of(VariableType type) const {
        switch (type) {
            case VariableType::I32: return i32;
            case VariableType::I64: return i64;
            case VariableType::F32x4: return v4f32;
            case VariableType::I32x4: return v4i32;
        }
        return i32;
    }

    llvm::LLVMContext& context;
    llvm::Function* function;
    llvm::IRBuilder<> ir;
    llvm::Type* i32;
    llvm::Type* i64;
    llvm::Type* f32;
    llvm::Type* v4f32;
    llvm::Type* v4i32;
    std::vector<llvm::BasicBlock*> blocks;
    // Runs parallel to blocks. It serves the checks alone: variables are stack slots, so no value
    // has to be resolved when a block is sealed.
    std::vector<bool> sealed;
    std::vector<llvm::AllocaInst*> variables;
};

// The function's one argument, a 64-bit address that the loads and stores take as their base.
Value FunctionBuilder::parameter() { return wrap(impl_.function->getArg(0)); }

Value FunctionBuilder::i32(std::uint32_t value) { return wrap(llvm::ConstantInt::get(impl_.i32, value)); }
Value FunctionBuilder::i64(std::uint64_t value) { return wrap(llvm::ConstantInt::get(impl_.i64, value)); }
// A scalar constant given with a vector type becomes the same value in all four lanes.
Value FunctionBuilder::f32x4(float value) { return wrap(llvm::ConstantFP::get(impl_.v4f32, value)); }
Value FunctionBuilder::i32x4(std::uint32_t value) { return wrap(llvm::ConstantInt::get(impl_.v4i32, value)); }

Value FunctionBuilder::load_i32(Value address, std::uint32_t offset) {
    return wrap(impl_.at().CreateAlignedLoad(impl_.i32, impl_.pointer(address, offset, impl_.i32), llvm::Align(4)));
}
Value FunctionBuilder::load_i64(Value address, std::uint32_t offset) {
    return wrap(impl_.at().CreateAlignedLoad(impl_.i64, impl_.pointer(address, offset, impl_.i64), llvm::Align(8)));
}
Value FunctionBuilder::load_f32(Value address, std::uint32_t offset) {
    return wrap(impl_.at().CreateAlignedLoad(impl_.f32, impl_.pointer(address, offset, impl_.f32), llvm::Align(4)));
}
// The sum of address and offset must be a multiple of 16. LLVM may pick an instruction that faults
// on anything less.
Value FunctionBuilder::load_f32x4(Value address, std::uint32_t offset) {
    return wrap(
        impl_.at().CreateAlignedLoad(impl_.v4f32, impl_.pointer(address, offset, impl_.v4f32), llvm::Align(16)));
}
void FunctionBuilder::store_f32x4(Value address, std::uint32_t offset, Value value) {
    impl_.at().CreateAlignedStore(raw(value), impl_.pointer(address, offset, impl_.v4f32), llvm::Align(16));
}

Value FunctionBuilder::add(Value a, Value b) { return wrap(impl_.at().CreateAdd(raw(a), raw(b))); }
Value FunctionBuilder::sub(Value a, Value b) { return wrap(impl_.at().CreateSub(raw(a), raw(b))); }
Value FunctionBuilder::bit_and(Value a, Value b) { return wrap(impl_.at().CreateAnd(raw(a), raw(b))); }
Value FunctionBuilder::bit_or(Value a, Value b) { return wrap(impl_.at().CreateOr(raw(a), raw(b))); }
// Inverts bits, which suits lane masks. A scalar flag of 1 becomes 0xFFFFFFFE, still nonzero and
// so still true to branch and select.
Value FunctionBuilder::bit_not(Value a) { return wrap(impl_.at().CreateNot(raw(a))); }
Value FunctionBuilder::shift_left(Value a, unsigned amount) { return wrap(impl_.at().CreateShl(raw(a), amount)); }
Value FunctionBuilder::shift_right_signed(Value a, unsigned amount) {
    return wrap(impl_.at().CreateAShr(raw(a), amount));
}

// The result depends on the operands: scalars give an i32 of 0 or 1, vectors give lanes of all
// zeros or all ones. The second form can be used directly as a mask with bit_and, bit_or and
// select_bits.
Value FunctionBuilder::compare(IntCompare kind, Value a, Value b) {
    auto& ir = impl_.at();
    llvm::CmpInst::Predicate p = llvm::CmpInst::ICMP_EQ;
    switch (kind) {
        case IntCompare::Equal: p = llvm::CmpInst::ICMP_EQ; break;
        case IntCompare::NotEqual: p = llvm::CmpInst::ICMP_NE; break;
        case IntCompare::UnsignedLess: p = llvm::CmpInst::ICMP_ULT; break;
        case IntCompare::SignedLess: p = llvm::CmpInst::ICMP_SLT; break;
    }
    llvm::Value* flag = ir.CreateICmp(p, raw(a), raw(b));
    if (flag->getType()->isVectorTy()) return wrap(ir.CreateSExt(flag, impl_.v4i32));
    return wrap(ir.CreateZExt(flag, impl_.i32));
}

Value FunctionBuilder::zero_extend_64(Value v) { return wrap(impl_.at().CreateZExt(raw(v), impl_.i64)); }

// Chooses a whole value by one scalar condition; select_bits is the choice per lane.
Value FunctionBuilder::select(Value condition, Value a, Value b) {
    auto& ir = impl_.at();
    llvm::Value* flag = ir.CreateICmpNE(raw(condition), llvm::ConstantInt::get(impl_.i32, 0));
    return wrap(ir.CreateSelect(flag, raw(a), raw(b)));
}

// No fast-math flags are set on these operations, so the optimiser may not reorder or contract
// them and NaNs and signed zeros keep their IEEE results.
Value FunctionBuilder::fadd(Value a, Value b) { return wrap(impl_.at().CreateFAdd(raw(a), raw(b))); }
Value FunctionBuilder::fmul(Value a, Value b) { return wrap(impl_.at().CreateFMul(raw(a), raw(b))); }
Value FunctionBuilder::fdiv(Value a, Value b) { return wrap(impl_.at().CreateFDiv(raw(a), raw(b))); }
Value FunctionBuilder::fsqrt(Value a) { return wrap(impl_.at().CreateUnaryIntrinsic(llvm::Intrinsic::sqrt, raw(a))); }
// Flips the sign bit, of zeros and NaNs too. Subtracting from zero would turn 0.0 into 0.0 instead
// of -0.0.
Value FunctionBuilder::fneg(Value a) { return wrap(impl_.at().CreateFNeg(raw(a))); }

Value FunctionBuilder::fcompare(FloatCompare kind, Value a, Value b) {
    auto& ir = impl_.at();
    llvm::CmpInst::Predicate p = llvm::CmpInst::FCMP_OEQ;
    switch (kind) {
        case FloatCompare::Equal: p = llvm::CmpInst::FCMP_OEQ; break;
        // The one unordered predicate among the comparisons: NaN != NaN is true, while the
        // equality and the less and greater tests are false when either side is a NaN.
        case FloatCompare::NotEqual: p = llvm::CmpInst::FCMP_UNE; break;
        case FloatCompare::Less: p = llvm::CmpInst::FCMP_OLT; break;
        case FloatCompare::LessOrEqual: p = llvm::CmpInst::FCMP_OLE; break;
        case FloatCompare::Greater: p = llvm::CmpInst::FCMP_OGT; break;
        case FloatCompare::GreaterOrEqual: p = llvm::CmpInst::FCMP_OGE; break;
        case FloatCompare::Ordered: p = llvm::CmpInst::FCMP_ORD; break;
        case FloatCompare::Unordered: p = llvm::CmpInst::FCMP_UNO; break;
    }
    return wrap(ir.CreateSExt(ir.CreateFCmp(p, raw(a), raw(b)), impl_.v4i32));
}

Value FunctionBuilder::float_bits(Value v) { return wrap(impl_.at().CreateBitCast(raw(v), impl_.v4i32)); }
Value FunctionBuilder::bits_float(Value v) { return wrap(impl_.at().CreateBitCast(raw(v), impl_.v4f32)); }

// A plain conversion is undefined for values out of range. This one clamps them to the limits of
// an i32, so 3e9 gives 2147483647, and turns a NaN into 0.
Value FunctionBuilder::to_i32_saturating(Value v) {
    return wrap(impl_.at().CreateIntrinsic(llvm::Intrinsic::fptosi_sat, {impl_.v4i32, impl_.v4f32}, {raw(v)}));
}

// Takes bits of a where the mask is 1 and of b elsewhere, so a lane must be all ones or all zeros
// to be chosen whole. Floats go through integers, which keeps their bit patterns, NaN payloads
// included.
Value FunctionBuilder::select_bits(Value mask, Value a, Value b) {
    auto& ir = impl_.at();
    bool floats = raw(a)->getType() == impl_.v4f32;
    llvm::Value* x = floats ? ir.CreateBitCast(raw(a), impl_.v4i32) : raw(a);
    llvm::Value* y = floats ? ir.CreateBitCast(raw(b), impl_.v4i32) : raw(b);
    llvm::Value* m = raw(mask);
    llvm::Value* r = ir.CreateOr(ir.CreateAnd(m, x), ir.CreateAnd(ir.CreateNot(m), y));
    return wrap(floats ? ir.CreateBitCast(r, impl_.v4f32) : r);
}

Value FunctionBuilder::broadcast(Value scalar) { return wrap(impl_.at().CreateVectorSplat(4, raw(scalar))); }
// Returns a new vector and leaves the old value usable. The lane must be 0 to 3; LLVM gives no
// defined result beyond that.
Value FunctionBuilder::insert_lane(Value vector, Value scalar, unsigned lane) {
    return wrap(impl_.at().CreateInsertElement(raw(vector), raw(scalar), std::uint64_t{lane}));
}
Value FunctionBuilder::extract_lane(Value vector, unsigned lane) {
    return wrap(impl_.at().CreateExtractElement(raw(vector), std::uint64_t{lane}));
}

// A lane counts as true when it is nonzero, so a lane holding a single bit passes as well as a
// full mask. The result is a scalar 0 or 1 for branch.
Value FunctionBuilder::all_true(Value mask) {
    auto& ir = impl_.at();
    llvm::Value* lanes = ir.CreateICmpNE(raw(mask), llvm::ConstantInt::get(impl_.v4i32, 0));
    return wrap(ir.CreateZExt(ir.CreateAndReduce(lanes), impl_.i32));
}
Value FunctionBuilder::any_true(Value mask) {
    auto& ir = impl_.at();
    llvm::Value* lanes = ir.CreateICmpNE(raw(mask), llvm::ConstantInt::get(impl_.v4i32, 0));
    return wrap(ir.CreateZExt(ir.CreateOrReduce(lanes), impl_.i32));
}

// Places the stack slot at the top of the entry block wherever emission stands. It is then
// reserved once, not on each pass of a loop, and the optimiser can turn it into registers. A
// separate builder keeps the current insertion point unmoved.
Variable FunctionBuilder::declare(VariableType type) {
    llvm::BasicBlock* entry = impl_.blocks[0];
    llvm::IRBuilder<> top(entry, entry->begin());
    llvm::Type* t = impl_.type_of(type);
    llvm::AllocaInst* slot = top.CreateAlloca(t);
    slot->setAlignment(llvm::Align(t->isVectorTy() ? 16 : 8));
    impl_.variables.push_back(slot);
    return Variable{static_cast<std::uint32_t>(impl_.variables.size() - 1)};
}

void FunctionBuilder::define(Variable variable, Value value) {
    if (variable.index >= impl_.variables.size()) builder_fault("a variable used before it is declared");
    llvm::AllocaInst* slot = impl_.variables[variable.index];
    impl_.at().CreateAlignedStore(raw(value), slot, slot->getAlign());
}

// Emits a fresh load, so the value is that of this moment; a later define does not change it. A
// variable must have been defined on each path that leads here.
Value FunctionBuilder::use(Variable variable) {
    if (variable.index >= impl_.variables.size()) builder_fault("a variable used before it is declared");
    llvm::AllocaInst* slot = impl_.variables[variable.index];
    return wrap(impl_.at().CreateAlignedLoad(slot->getAllocatedType(), slot, slot->getAlign()));
}

Block FunctionBuilder::entry_block() { return Block{0}; }

// The index handed out is the position in blocks and in sealed, so the two must grow together.
Block FunctionBuilder::create_block() {
    impl_.blocks.push_back(llvm::BasicBlock::Create(impl_.context, "", impl_.function));
    impl_.sealed.push_back(false);
    return Block{static_cast<std::uint32_t>(impl_.blocks.size() - 1)};
}

// A sealed block is accepted, because a block is often sealed, with its last branch in, before its
// own code is written.
void FunctionBuilder::switch_to(Block block) {
    if (block.index >= impl_.blocks.size()) builder_fault("a block that was never created");
    impl_.ir.SetInsertPoint(impl_.blocks[block.index]);
}

void FunctionBuilder::seal(Block block) {
    if (block.index >= impl_.blocks.size()) builder_fault("a block that was never created");
    impl_.sealed[block.index] = true;
}

void FunctionBuilder::jump(Block target) {
    llvm::BasicBlock* to = impl_.target(target);
    impl_.at().CreateBr(to);
}

// Any nonzero condition takes the first target. Both targets are resolved before an instruction is
// added, so a misuse is caught first.
void FunctionBuilder::branch(Value condition, Block taken, Block not_taken) {
    llvm::BasicBlock* yes = impl_.target(taken);
    llvm::BasicBlock* no = impl_.target(not_taken);
    auto& ir = impl_.at();
    ir.CreateCondBr(ir.CreateICmpNE(raw(condition), llvm::ConstantInt::get(impl_.i32, 0)), yes, no);
}

void FunctionBuilder::ret(Value v) { impl_.at().CreateRet(raw(v)); }

// The helper's handle belongs to the module being built, and the arguments must match its declared
// types. Nothing comes back; results pass through memory.
void FunctionBuilder::call(HelperRef helper, std::span<const Value> arguments) {
    auto* callee = static_cast<llvm::Function*>(helper.handle);
    std::vector<llvm::Value*> args;
    args.reserve(arguments.size());
    for (Value a : arguments) args.push_back(raw(a));
    impl_.at().CreateCall(callee->getFunctionType(), callee, args);
}

// ---------------------------------------------------------------------------
// Engines

namespace {

struct HelperSymbol {
    const char* name;
    void* address;
    bool slot_arguments;  // also (u32 slot, i32 primitive)
};

// The position in this table is the helper's identity: emit_ir fills the references in this order,
// and code generation receives them as that array.
const std::array<HelperSymbol, helper_count> helper_symbols{{
    {"orvane_floor", reinterpret_cast<void*>(&orvane_floor), false},
    {"orvane_exp2", reinterpret_cast<void*>(&orvane_exp2), false},
    {"orvane_log2", reinterpret_cast<void*>(&orvane_log2), false},
    {"orvane_lit", reinterpret_cast<void*>(&orvane_lit), false},
    {"orvane_set_emit", reinterpret_cast<void*>(&orvane_set_emit), true},
    {"orvane_emit", reinterpret_cast<void*>(&orvane_emit), false},
}};

std::string error_text(llvm::Error error) { return llvm::toString(std::move(error)); }

// Registers the host's back end once per process, whichever thread comes first. No target machine
// can be created before it.
void initialise_targets() {
    static std::once_flag once;
    std::call_once(once, [] {
        llvm::InitializeNativeTarget();
        llvm::InitializeNativeTargetAsmPrinter();
    });
}

// The settings of a tier, as the target machine builder carries them. The
// optimisation for speed is the O2 pipeline run before the definition; the
// verifier stays out of it; stack probes are an attribute of the function.
llvm::orc::JITTargetMachineBuilder machine_builder(bool full) {
    llvm::orc::JITTargetMachineBuilder b{llvm::Triple(llvm::sys::getProcessTriple())};
    b.setCodeModel(llvm::CodeModel::Large);  // runtime calls through a 64-bit address
    b.setRelocationModel(llvm::Reloc::Static);
    // Level None makes LLVM use its fast register allocator, Default the
    // greedy one; the process-wide -regalloc option is never touched.
    b.setCodeGenOptLevel(full ? llvm::CodeGenOpt::Default : llvm::CodeGenOpt::None);
    b.setCPU("x86-64");  // the back end's defaults, the host is not probed
    // Strict keeps a multiply and an add apart. A fused pair would skip the rounding in between
    // and differ from the interpreter in the last bit.
    b.getOptions().AllowFPOpFusion = llvm::FPOpFusion::Strict;
    return b;
}

// One engine per tier, shared by all its builds. If its creation fails, the error stays and is the
// answer to each later build on that tier.
struct Tier {
    std::once_flag once;
    llvm::orc::LLJIT* jit = nullptr;  // never destroyed
    std::string error;
};

Tier& tier(bool full) {
    static Tier tiers[2];
    Tier& t = tiers[full ? 1 : 0];
    // Threads that arrive during the creation wait here, so the fields can be read without a lock
    // afterwards.
    std::call_once(t.once, [&t, full] {
        initialise_targets();
        auto created =
            llvm::orc::LLJITBuilder()
                .setJITTargetMachineBuilder(machine_builder(full))
                // The default compiler shares one target machine between
                // callers; several compile threads define modules at once.
                .setCompileFunctionCreator([](llvm::orc::JITTargetMachineBuilder jtmb)
                                               -> llvm::Expected<std::unique_ptr<llvm::orc::IRCompileLayer::IRCompiler>> {
                    return std::make_unique<llvm::orc::ConcurrentIRCompiler>(std::move(jtmb));
                })
                .setNumCompileThreads(0)
                .create();
        if (!created) {
            t.error = error_text(created.takeError());
            return;
        }
        // Ownership is given up on purpose: a JitModule destroyed late, even at process exit,
        // still finds its session alive.
        t.jit = created->release();
        t.jit->getExecutionSession().setErrorReporter([](llvm::Error error) {
            platform::log::debug(log_target, "{}", error_text(std::move(error)));
        });
    });
    return t;
}

void log_diagnostic(const llvm::DiagnosticInfo& info, void*) {
    std::string text;
    llvm::raw_string_ostream os(text);
    llvm::DiagnosticPrinterRawOStream printer(os);
    info.print(printer);
    platform::log::debug(log_target, "{}", os.str());
}

// Runs the O2 pipeline. The managers refer to one another and are destroyed in reverse, so their
// declaration order matters. The cross-registration lets passes on functions, loops and modules
// ask for each other's analyses.
void optimise(llvm::Module& module, llvm::TargetMachine& machine) {
    llvm::LoopAnalysisManager loops;
    llvm::FunctionAnalysisManager functions;
    llvm::CGSCCAnalysisManager sccs;
    llvm::ModuleAnalysisManager modules;
    llvm::PassBuilder passes(&machine);
    passes.registerModuleAnalyses(modules);
    passes.registerCGSCCAnalyses(sccs);
    passes.registerFunctionAnalyses(functions);
    passes.registerLoopAnalyses(loops);
    passes.crossRegisterProxies(loops, functions, sccs, modules);
    passes.buildPerModuleDefaultPipeline(llvm::OptimizationLevel::O2).run(module, modules);
}

// The assembly of a copy of the optimised module.
std::string listing(const llvm::Module& module, llvm::orc::JITTargetMachineBuilder& builder) {
    // A failure is returned as if it were the listing, so asking for a dump never makes the build
    // itself fail.
    auto machine = builder.createTargetMachine();
    if (!machine) return error_text(machine.takeError());
    // Writing assembly runs passes that change the IR, so the module that will be compiled must
    // not be used for it.
    std::unique_ptr<llvm::Module> copy = llvm::CloneModule(module);
    llvm::SmallString<0> text;
    llvm::raw_svector_ostream os(text);
    llvm::legacy::PassManager pm;
    if ((*machine)->addPassesToEmitFile(pm, os, nullptr, llvm::CGFT_AssemblyFile))
        return "the target cannot write a listing";
    pm.run(*copy);
    return std::string(text.str());
}

// The IR of one function: its module, with the helpers declared and the body
// emitted. Empty with `reason` set when the body refused or broke.
struct Ir {
    // Declared before the module so that it is destroyed after it; a module must not outlive its
    // context.
    std::unique_ptr<llvm::LLVMContext> context;
    std::unique_ptr<llvm::Module> module;
};

std::expected<Ir, std::string> emit_ir(const FunctionBody& body, const llvm::DataLayout& layout,
                                        const llvm::Triple& triple, const BuildHooks* hooks) {
    Ir out;
    // LLVM contexts are not thread-safe. With one per function, several threads can build at the
    // same time.
    out.context = std::make_unique<llvm::LLVMContext>();
    // Remarks only when asked for; warnings and errors always.
    out.context->setDiagnosticHandlerCallBack(log_diagnostic, nullptr, true);
    out.module = std::make_unique<llvm::Module>("shader", *out.context);
    // Must be the engine's own layout, as the engine refuses a module that states a different one.
    out.module->setDataLayout(layout);
    out.module->setTargetTriple(triple.str());

    llvm::LLVMContext& c = *out.context;
    llvm::Type* void_type = llvm::Type::getVoidTy(c);
    llvm::Type* i32 = llvm::Type::getInt32Ty(c);
    llvm::Type* i64 = llvm::Type::getInt64Ty(c);
    std::array<HelperRef, helper_count> refs{};
    for (std::size_t i = 0; i < helper_count; ++i) {
        const HelperSymbol& h = helper_symbols[i];
        llvm::FunctionType* type = h.slot_arguments ? llvm::FunctionType::get(void_type, {i64, i32, i32}, false)
                                                    : llvm::FunctionType::get(void_type, {i64}, false);
        // Just a declaration: the address is bound through the library's symbols. Without
        // attributes the optimiser must assume that the call reads and writes memory, so context
        // loads are not carried across it.
        refs[i].handle =
            llvm::Function::Create(type, llvm::GlobalValue::ExternalLinkage, h.name, out.module.get());
    }
    llvm::Function* function = llvm::Function::Create(llvm::FunctionType::get(i32, {i64}, false),
                                                      llvm::GlobalValue::ExternalLinkage, "shader", out.module.get());
    // A frame larger than a page is touched page by page, so an overflow hits the guard page
    // instead of skipping over it.
    function->addFnAttr("probe-stack", "inline-asm");
    {
        FunctionBuilder::Impl impl(c, function);
        FunctionBuilder builder(impl);
        // A refusal returns before finish, which would abort on an entry block that was never
        // ended. The partial module is dropped with out.
        if (!body(builder, refs)) return std::unexpected(std::string(refused_reason));
        impl.finish();
    }
    // Taken before both verification and optimisation, so the text shows the builder's raw output
    // even if the next step rejects it.
    if (hooks && hooks->ir_text) {
        hooks->ir_text->clear();
        llvm::raw_string_ostream os(*hooks->ir_text);
        out.module->print(os, nullptr);
    }
    if (hooks && hooks->verify) {
        std::string text;
        llvm::raw_string_ostream os(text);
        // verifyFunction returns true for broken IR, with its complaint in text.
        if (llvm::verifyFunction(*function, &os)) return std::unexpected(os.str());
    }
    return out;
}

// Shared by both tiers and atomic, so two concurrent builds never ask for the same library name.
std::atomic<std::uint64_t> module_counter{0};

}  // namespace

struct JitModule::Impl {
    llvm::orc::LLJIT* jit = nullptr;
    llvm::orc::JITDylib* library = nullptr;
    std::string name;

    // Removing the library frees its code, so function pointers taken from it are dead from here
    // on. A destructor cannot return an error, which is why it is logged.
    ~Impl() {
        if (!library) return;
        if (auto error = jit->getExecutionSession().removeJITDylib(*library))
            platform::log::debug(log_target, "{}", error_text(std::move(error)));
    }
};

JitModule::JitModule(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here and not in the header because Impl is complete just in this place.
JitModule::~JitModule() = default;
const std::string& JitModule::name() const { return impl_->name; }

std::expected<BuiltFunction, std::string> build_function(bool full, const FunctionBody& body, bool dump,
                                                         const BuildHooks* hooks) {
    initialise_targets();
    llvm::orc::JITTargetMachineBuilder builder = machine_builder(full);
    // A machine of this build's own, used for the optimiser's cost decisions; the engine creates
    // others for code generation.
    auto machine = builder.createTargetMachine();
    if (!machine) return std::unexpected(error_text(machine.takeError()));
    // Generated code takes its addresses as i64, so other pointer sizes are turned down.
    if ((*machine)->createDataLayout().getPointerSizeInBits() != 64)
        return std::unexpected(std::string("the host's pointers are not 64-bit"));

    Tier& t = tier(full);
    if (!t.jit) return std::unexpected(t.error);
    llvm::orc::LLJIT& jit = *t.jit;
    llvm::orc::ExecutionSession& session = jit.getExecutionSession();
    std::string name = fmt::format("shader{}", module_counter.fetch_add(1));
    auto library = session.createJITDylib(name);
    if (!library) return std::unexpected(error_text(library.takeError()));
    auto impl = std::make_unique<JitModule::Impl>();
    impl->jit = &jit;
    impl->library = &*library;
    impl->name = name;
    // The library has an owner from here on, so each error return below also removes it from the
    // session.
    auto module = std::make_shared<JitModule>(std::move(impl));

    llvm::orc::MangleAndInterner mangle(session, jit.getDataLayout());
    llvm::orc::SymbolMap symbols;
    // Binding the helpers by address means that they need not be visible in the process's dynamic
    // symbol table.
    for (const HelperSymbol& h : helper_symbols)
        symbols[mangle(h.name)] =
            llvm::JITEvaluatedSymbol(llvm::pointerToJITTargetAddress(h.address), llvm::JITSymbolFlags::Exported);
    if (auto error = library->define(llvm::orc::absoluteSymbols(std::move(symbols))))
        return std::unexpected(error_text(std::move(error)));
    // Covers names that the back end may introduce itself, such as library functions, by searching
    // the running process.
    auto process = llvm::orc::DynamicLibrarySearchGenerator::GetForCurrentProcess(jit.getDataLayout().getGlobalPrefix());
    if (!process) return std::unexpected(error_text(process.takeError()));
    library->addGenerator(std::move(*process));

    auto ir = emit_ir(body, jit.getDataLayout(), builder.getTargetTriple(), hooks);
    if (!ir) return std::unexpected(std::move(ir.error()));
    // Both tiers get this same pipeline; they differ in the code generation level chosen in
    // machine_builder.
    optimise(*ir->module, **machine);
    std::string text;
    // Made now, because the module is moved into the engine below.
    if (dump) text = listing(*ir->module, builder);

    if (hooks && hooks->fail_definition)
        if (auto failure = hooks->fail_definition())
            return std::unexpected(
                error_text(llvm::make_error<llvm::StringError>(*failure, llvm::inconvertibleErrorCode())));
    llvm::orc::ThreadSafeModule unit(std::move(ir->module), llvm::orc::ThreadSafeContext(std::move(ir->context)));
    if (auto error = jit.addIRModule(*library, std::move(unit))) return std::unexpected(error_text(std::move(error)));
    if (dump) {
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fputc('\n', stderr);
    }
    // Adding the module just registers it; the lookup triggers the compilation and waits for it.
    // The plain name is enough because each build has a library to itself.
    auto symbol = jit.lookup(*library, "shader");
    if (!symbol) return std::unexpected(error_text(symbol.takeError()));
    return BuiltFunction{std::move(module), llvm::jitTargetAddressToFunction<ShaderFunction>(symbol->getAddress())};
}

// Asks by the name that JitModule::name gives. On first use it creates the tier's engine, and it
// answers false if that engine could not be made.
bool module_present(bool full, const std::string& name) {
    Tier& t = tier(full);
    return t.jit && t.jit->getExecutionSession().getJITDylibByName(name) != nullptr;
}

}  // namespace orvane_gpu::shader::jit
