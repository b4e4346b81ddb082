/*
 * Answers Modbus requests from a register map in memory: Execute logs the request, lets the
 * switched-on faults decide first, and only then touches the map, so a request that times out or
 * gets an exception is logged but changes no register.
 */
#include "host/in_process_meter.h"

namespace host {

uint16_t InProcessMeter::Get(uint16_t address) const {
  auto it = registers.find(address);
  return it == registers.end() ? 0 : it->second;
}

TransportResult InProcessMeter::Execute(uint8_t requestSlave, const ModbusRequest& request) {
  log.push_back(request);
  TransportResult r;
  // Tested before the exception, so with both faults set the caller sees the timeout.
  if (noAnswer || requestSlave != slave) {
    r.error = TransportError::Timeout;
    r.detail = "no answer";
    return r;
  }
  if (exceptionCode) {
    r.error = TransportError::Exception;
    r.exceptionCode = *exceptionCode;
    r.detail = "exception " + std::to_string(*exceptionCode);
    return r;
  }
  switch (request.kind) {
    case ModbusRequest::Kind::ReadHolding: {
      int n = request.count - (shortResponse ? 1 : 0);
      for (int i = 0; i < n; ++i) r.words.push_back(Get(static_cast<uint16_t>(request.start + i)));
      break;
    }
    case ModbusRequest::Kind::WriteSingle: {
      const uint16_t v = request.values.empty() ? 0 : request.values[0];
      registers[static_cast<uint16_t>(request.start)] = v;
      // The override alters only the echo: the register already holds v, so the write took effect
      // even when the echo disagrees.
      r.words = {writeEchoOverride.value_or(v), static_cast<uint16_t>(request.start)};
      break;
    }
    case ModbusRequest::Kind::WriteMultiple: {
      for (size_t i = 0; i < request.values.size(); ++i)
        registers[static_cast<uint16_t>(request.start + i)] = request.values[i];
      r.words = {16, writeEchoOverride.value_or(static_cast<uint16_t>(request.count)),
                 static_cast<uint16_t>(request.start)};
      break;
    }
  }
  return r;
}

}  // namespace host
