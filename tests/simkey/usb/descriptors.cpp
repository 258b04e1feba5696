#include "descriptors.h"

namespace simkey::usb {

namespace {

void Le16(Bytes& out, unsigned v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void Le32(Bytes& out, std::uint32_t v) {
  Le16(out, v & 0xFFFF);
  Le16(out, v >> 16);
}

void Endpoint(Bytes& out, std::uint8_t address, std::uint8_t attributes, std::uint8_t interval) {
  out.insert(out.end(), {7, 0x05, address, attributes});
  Le16(out, kMaxPacket);
  out.push_back(interval);
}

}  // namespace

std::uint8_t InterfaceClass(Transport t) {
  switch (t) {
    case Transport::Bot: return 0x08;
    case Transport::Hid: return 0x03;
    case Transport::Ccid: return 0x0B;
  }
  return 0xFF;
}

Bytes DeviceDescriptor(const PlugSpec& spec) {
  Bytes d{18, 0x01};
  Le16(d, 0x0200);                  // USB 2.0
  d.insert(d.end(), {0, 0, 0, 64});  // class per interface
  Le16(d, spec.vendor_id);
  Le16(d, spec.product_id);
  Le16(d, 0x0100);
  d.insert(d.end(), {0, 0, 0, 1});  // no strings, one configuration
  return d;
}

Bytes ConfigDescriptor(const PlugSpec& spec) {
  std::uint8_t cls = spec.interface_class >= 0 ? static_cast<std::uint8_t>(spec.interface_class)
                                               : InterfaceClass(spec.transport);
  std::uint8_t subclass = 0, protocol = 0, attributes = 0x02 /* bulk */, interval = 0;
  Bytes cls_desc;
  switch (spec.transport) {
    case Transport::Bot:
      subclass = 0x06;   // SCSI transparent command set
      protocol = 0x50;   // bulk-only
      break;
    case Transport::Hid:
      attributes = 0x03;  // interrupt
      interval = 1;
      cls_desc = {9, 0x21, 0x11, 0x01, 0x00, 0x01, 0x22, 34, 0};  // HID 1.11, one report descriptor
      break;
    case Transport::Ccid:
      cls_desc = {54, 0x21, 0x10, 0x01, 0x00 /* one slot */, 0x07 /* 5, 3, 1.8 V */};
      Le32(cls_desc, 0x00000003);   // T=0, T=1
      Le32(cls_desc, 4000);         // default clock
      Le32(cls_desc, 4000);         // maximum clock
      cls_desc.push_back(0);        // clock frequencies
      Le32(cls_desc, 9600);         // default data rate
      Le32(cls_desc, 9600);         // maximum data rate
      cls_desc.push_back(0);        // data rates
      Le32(cls_desc, 4096);         // IFSD
      Le32(cls_desc, 0);            // synchronisation protocols
      Le32(cls_desc, 0);            // mechanical
      Le32(cls_desc, 0x000404BA);   // automatic parameters, clock, baud, voltage; extended APDUs
      Le32(cls_desc, 10 + 4096);    // dwMaxCCIDMessageLength
      cls_desc.insert(cls_desc.end(), {0xFF, 0xFF});  // class GetResponse / Envelope: echo
      Le16(cls_desc, 0);            // no LCD
      cls_desc.insert(cls_desc.end(), {0, 1});        // no PIN support, one busy slot
      break;
  }
  Bytes iface{9, 0x04, kInterfaceNumber, 0, 2, cls, subclass, protocol, 0};
  iface.insert(iface.end(), cls_desc.begin(), cls_desc.end());
  if (spec.out_endpoint_first) {
    Endpoint(iface, kEndpointOut, attributes, interval);
    Endpoint(iface, kEndpointIn, attributes, interval);
  } else {
    Endpoint(iface, kEndpointIn, attributes, interval);
    Endpoint(iface, kEndpointOut, attributes, interval);
  }
  Bytes config{9, 0x02, 0, 0, 1, 1, 0, 0x80, 50};  // one interface, bus powered, 100 mA
  config.insert(config.end(), iface.begin(), iface.end());
  config[2] = static_cast<std::uint8_t>(config.size());
  config[3] = static_cast<std::uint8_t>(config.size() >> 8);
  return config;
}

}  // namespace simkey::usb
