// The control codes the device answers itself; every other code goes to the
// host's handler, with the write status in front.
#pragma once

namespace korvane {

constexpr int kCodeWriteRegister = 206;    // in: address, value (native-order words)
constexpr int kCodeWriteRegisters = 210;   // in: address, then 1-123 values
constexpr int kCodeJson310 = 310;          // in: JSON text, checked, then to the host
constexpr int kCodeJson320 = 320;          // the same; in mode 1 to the host unread
constexpr int kCodeDocumentText = 801;     // out: the signal document as JSON text
constexpr int kCodeDocumentAddress = 803;  // out: the address of the signal document

// The most registers one Modbus "write multiple registers" request carries.
constexpr int kMaxWriteRegisters = 123;

// Bytes of the write status that the other codes put in front of the host's
// handling.
constexpr int kWriteStatusBytes = 4;

}  // namespace korvane
