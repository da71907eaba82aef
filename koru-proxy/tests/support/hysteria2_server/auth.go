// The HTTP/3 authentication on stream 0: one HEADERS frame with the
// password, answered with 233 (and hysteria-udp), another status for a
// wrong password, or the fault the server was told to inject.
package main

import (
	"bufio"
	"bytes"
	"io"
	"log"
	"strconv"
	"time"

	"github.com/lucas-clemente/quic-go"
	"github.com/lucas-clemente/quic-go/quicvarint"
	"github.com/marten-seemann/qpack"
)

func readFrame(r *bufio.Reader) (uint64, []byte, error) {
	typ, err := quicvarint.Read(r)
	if err != nil {
		return 0, nil, err
	}
	length, err := quicvarint.Read(r)
	if err != nil {
		return 0, nil, err
	}
	if length > 1<<20 {
		return 0, nil, io.ErrUnexpectedEOF
	}
	payload := make([]byte, length)
	if _, err := io.ReadFull(r, payload); err != nil {
		return 0, nil, err
	}
	return typ, payload, nil
}

func frame(typ uint64, payload []byte) []byte {
	var b bytes.Buffer
	quicvarint.Write(&b, typ)
	quicvarint.Write(&b, uint64(len(payload)))
	b.Write(payload)
	return b.Bytes()
}

func headersFrame(fields ...qpack.HeaderField) []byte {
	var block bytes.Buffer
	enc := qpack.NewEncoder(&block)
	for _, f := range fields {
		enc.WriteField(f)
	}
	return frame(0x01, block.Bytes())
}

// authenticate answers the request on stream 0; true once the client may
// use the connection.
func authenticate(conn quic.Connection, s quic.Stream, o *options) bool {
	r := bufio.NewReader(s)
	var fields []qpack.HeaderField
	for {
		typ, payload, err := readFrame(r)
		if err != nil {
			conn.CloseWithError(0x100, "no auth request")
			return false
		}
		if typ != 0x01 {
			continue
		}
		fields, err = qpack.NewDecoder(nil).DecodeFull(payload)
		if err != nil {
			conn.CloseWithError(0x100, "bad auth headers")
			return false
		}
		break
	}
	get := func(name string) string {
		for _, f := range fields {
			if f.Name == name {
				return f.Value
			}
		}
		return ""
	}
	if o.authDelay > 0 {
		select {
		case <-time.After(o.authDelay):
		case <-conn.Context().Done():
			return false
		}
	}
	ok := get(":method") == "POST" && get(":path") == "/auth" && get(":authority") == "hysteria" &&
		get("hysteria-auth") == o.password
	if !ok {
		s.Write(headersFrame(qpack.HeaderField{Name: ":status", Value: "404"}))
		s.Close()
		return false
	}
	switch o.fault {
	case "close":
		conn.CloseWithError(0x101, "test fault")
		return false
	case "status200":
		s.Write(headersFrame(qpack.HeaderField{Name: ":status", Value: "200"}))
		s.Close()
		return false
	case "data-first":
		s.Write(frame(0x00, []byte("early")))
		s.Write(headersFrame(qpack.HeaderField{Name: ":status", Value: "233"}))
		s.Close()
		return false
	case "huge":
		// A valid answer that is one byte over what a client keeps.
		h := headersFrame(qpack.HeaderField{Name: ":status", Value: "233"})
		s.Write(h)
		s.Write(frame(0x00, make([]byte, 65537-len(h)-5)))
		s.Close()
		return false
	case "":
	default:
		log.Fatalf("unknown fault %q", o.fault)
	}
	s.Write(headersFrame(
		qpack.HeaderField{Name: ":status", Value: "233"},
		qpack.HeaderField{Name: "hysteria-udp", Value: strconv.FormatBool(o.udp)},
		qpack.HeaderField{Name: "hysteria-cc-rx", Value: "auto"},
	))
	s.Close()
	// The client's request stream may still carry bytes; nothing more is read.
	go io.Copy(io.Discard, s)
	return true
}
