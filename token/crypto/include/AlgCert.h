// The fields of a DER certificate that a certificate object stores: serial number, issuer and
// subject, each as DER.
#ifndef KAVRO_ALG_CERT_H
#define KAVRO_ALG_CERT_H

#include "krwbuffer.h"

typedef struct x509_st X509;

namespace Kavro {

class CAlgCert {
public:
    enum FieldType {
        FIELD_SERIAL_NUMBER = 1,  // the serial number INTEGER, tag and length included
        FIELD_ISSUER = 2,         // the issuer Name
        FIELD_SUBJECT = 3,        // the subject Name
    };

    // Parses the certificate; an object whose DER does not parse holds none.
    CAlgCert(const unsigned char* der, int len);
    ~CAlgCert();
    CAlgCert(const CAlgCert&) = delete;
    CAlgCert& operator=(const CAlgCert&) = delete;

    bool HasCertificate() const { return m_pCert != nullptr; }
    // Sets buffer to the field's DER. Returns 1, or 0 (no certificate, another field type, no
    // memory; the buffer is then unchanged).
    int GetField(int fieldType, KRW::CBufferT<unsigned char>& buffer) const;
    // The same on a certificate parsed for the call.
    static int GetField(const unsigned char* der, int len, int fieldType,
                        KRW::CBufferT<unsigned char>& buffer);

private:
    X509* m_pCert;
};

}  // namespace Kavro

#endif
