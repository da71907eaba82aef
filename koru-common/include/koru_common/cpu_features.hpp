#pragma once
// Processor features that change which cipher a protocol picks by default.

namespace koru_common::cpu {

// True when the processor has AES instructions (AES-NI on x86-64, the AES
// extension on AArch64). Computed once.
bool has_aes_instructions() noexcept;

}  // namespace koru_common::cpu
