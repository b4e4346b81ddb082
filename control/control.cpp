#include "plugin/korvane.h"

#include <stdexcept>

int KORVANE::DeviceIoControl(int code, const void* in, int inSize, void* out, int outSize,
                             int& returned) {
  return SMDVDevice::DeviceIoControl(code, in, inSize, out, outSize, returned);
}

Json::Value KORVANE::Get_Value(unsigned int, const std::string&) const {
  throw std::out_of_range("数据未就绪");
}
