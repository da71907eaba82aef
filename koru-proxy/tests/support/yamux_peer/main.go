// A loopback peer for the yamux and h2mux client tests: a yamux server or
// an HTTP/2 server over each accepted connection, whose streams run one
// command each, and raw modes that break the yamux protocol on purpose.
//
// Each connection starts with one mode byte:
//
//	'm'  the multiplexed carrier: the carrier preface (00 01, 00 02, or the
//	     padded form 01 <protocol> 01 <length> <padding>), then a yamux
//	     server (protocol 1) or an HTTP/2 server (protocol 2), padded in
//	     both directions for the first 16 frames when the preface says so
//	'b'  reads the client's first frame header, answers a header of version 1
//	'o'  the same, then a data frame header of 16 MiB on stream 1
//	'v'  the same, then an ACK and two data frames of 200 KiB on stream 1
//	'f'  the same, then an ACK, a million pings without reading the
//	     answers, and "done" with FIN on stream 1
//
// A stream's first line is its command:
//
//	echo         copies everything back, then ends the stream
//	sink         reads to the end, then writes the byte count
//	send N       writes N bytes (byte i is i % 251), then ends the stream
//	id           writes the stream's id
//	openback     opens a stream toward the client and writes "reset" when
//	             the client reset it, else what it saw
//	goaway       sends go-away, writes "ok", then echoes
//	ping         pings the client, writes "pong" when it answered
//	streams      writes the number of streams the session has open
//	closeconn    closes the whole connection at once
//
// Usage: yamux_peer -listen 127.0.0.1:PORT
package main

import (
	"bufio"
	"crypto/rand"
	"encoding/binary"
	"flag"
	"fmt"
	"io"
	"log"
	"math/big"
	"net"
	"net/http"
	"os"
	"strconv"
	"strings"
	"sync"

	"github.com/hashicorp/yamux"
	"golang.org/x/net/http2"
)

func main() {
	listen := flag.String("listen", "127.0.0.1:0", "address to listen on")
	flag.Parse()
	ln, err := net.Listen("tcp", *listen)
	if err != nil {
		log.Fatal(err)
	}
	fmt.Printf("listening %s\n", ln.Addr())
	os.Stdout.Sync()
	for {
		c, err := ln.Accept()
		if err != nil {
			log.Fatal(err)
		}
		go serve(c)
	}
}

func serve(c net.Conn) {
	defer c.Close()
	mode := make([]byte, 1)
	if _, err := io.ReadFull(c, mode); err != nil {
		return
	}
	switch mode[0] {
	case 'm':
		serveMux(c)
	case 'b', 'o', 'v', 'f':
		hostile(c, mode[0])
	}
}

// ---- raw modes ----

func header(version, typ byte, flags uint16, id, length uint32) []byte {
	h := make([]byte, 12)
	h[0] = version
	h[1] = typ
	binary.BigEndian.PutUint16(h[2:], flags)
	binary.BigEndian.PutUint32(h[4:], id)
	binary.BigEndian.PutUint32(h[8:], length)
	return h
}

func hostile(c net.Conn, mode byte) {
	first := make([]byte, 12)
	if _, err := io.ReadFull(c, first); err != nil {
		return
	}
	id := binary.BigEndian.Uint32(first[4:])
	switch mode {
	case 'b':
		c.Write(header(1, 1, 2, id, 0))
	case 'o':
		c.Write(header(0, 1, 2, id, 0))
		c.Write(header(0, 0, 0, id, 16<<20))
		c.Write(make([]byte, 1024))
	case 'f':
		if t, ok := c.(*net.TCPConn); ok {
			t.SetReadBuffer(4096)
		}
		c.Write(header(0, 1, 2, id, 0))
		w := bufio.NewWriterSize(c, 1<<16)
		for i := 0; i < 1000000; i++ {
			w.Write(header(0, 2, 1, 0, uint32(i)))
		}
		w.Write(header(0, 0, 4, id, 4))
		w.Write([]byte("done"))
		w.Flush()
	case 'v':
		c.Write(header(0, 1, 2, id, 0))
		for i := 0; i < 2; i++ {
			c.Write(header(0, 0, 0, id, 200*1024))
			c.Write(make([]byte, 200*1024))
		}
	}
	// Keeps the connection until the client ends it.
	io.Copy(io.Discard, c)
}

// ---- the multiplexed carrier ----

func serveMux(c net.Conn) {
	var conn net.Conn = c
	head := make([]byte, 2)
	if _, err := io.ReadFull(c, head); err != nil {
		return
	}
	protocol := head[1]
	switch head[0] {
	case 0:
	case 1:
		rest := make([]byte, 3)
		if _, err := io.ReadFull(c, rest); err != nil {
			return
		}
		n := int(binary.BigEndian.Uint16(rest[1:]))
		if _, err := io.ReadFull(c, make([]byte, n)); err != nil {
			return
		}
		if rest[0] == 1 {
			conn = &paddedConn{Conn: c}
		}
	default:
		log.Printf("bad preface version %d", head[0])
		return
	}
	switch protocol {
	case 1:
		serveYamux(conn)
	case 2:
		serveH2(conn)
	default:
		log.Printf("protocol %d not served here", protocol)
	}
}

// paddedConn reads and writes the first 16 frames of each direction padded:
// payload length, padding length (2 bytes each), payload, padding.
type paddedConn struct {
	net.Conn
	rmu      sync.Mutex
	wmu      sync.Mutex
	readN    int
	payload  int
	pad      int
	writtenN int
}

func (p *paddedConn) Read(b []byte) (int, error) {
	p.rmu.Lock()
	defer p.rmu.Unlock()
	for p.payload == 0 {
		if p.pad > 0 {
			if _, err := io.ReadFull(p.Conn, make([]byte, p.pad)); err != nil {
				return 0, err
			}
			p.pad = 0
			continue
		}
		if p.readN >= 16 {
			return p.Conn.Read(b)
		}
		h := make([]byte, 4)
		if _, err := io.ReadFull(p.Conn, h); err != nil {
			return 0, err
		}
		p.readN++
		p.payload = int(binary.BigEndian.Uint16(h))
		p.pad = int(binary.BigEndian.Uint16(h[2:]))
	}
	if len(b) > p.payload {
		b = b[:p.payload]
	}
	n, err := p.Conn.Read(b)
	p.payload -= n
	return n, err
}

func (p *paddedConn) Write(b []byte) (int, error) {
	p.wmu.Lock()
	defer p.wmu.Unlock()
	if p.writtenN >= 16 {
		return p.Conn.Write(b)
	}
	written := 0
	for len(b) > 0 && p.writtenN < 16 {
		n := len(b)
		if n > 65535 {
			n = 65535
		}
		r, _ := rand.Int(rand.Reader, big.NewInt(512))
		pad := 256 + int(r.Int64())
		frame := make([]byte, 4+n+pad)
		binary.BigEndian.PutUint16(frame, uint16(n))
		binary.BigEndian.PutUint16(frame[2:], uint16(pad))
		copy(frame[4:], b[:n])
		if _, err := p.Conn.Write(frame); err != nil {
			return written, err
		}
		p.writtenN++
		written += n
		b = b[n:]
	}
	if len(b) > 0 {
		n, err := p.Conn.Write(b)
		return written + n, err
	}
	return written, nil
}

// ---- yamux ----

func serveYamux(conn net.Conn) {
	cfg := yamux.DefaultConfig()
	cfg.EnableKeepAlive = false
	cfg.LogOutput = io.Discard
	s, err := yamux.Server(conn, cfg)
	if err != nil {
		return
	}
	defer s.Close()
	for {
		st, err := s.AcceptStream()
		if err != nil {
			return
		}
		go yamuxStream(s, st)
	}
}

func yamuxStream(s *yamux.Session, st *yamux.Stream) {
	defer st.Close()
	r := bufio.NewReader(st)
	line, err := r.ReadString('\n')
	if err != nil {
		return
	}
	cmd := strings.Fields(line)
	if len(cmd) == 0 {
		return
	}
	switch cmd[0] {
	case "id":
		fmt.Fprintf(st, "%d", st.StreamID())
	case "openback":
		back, err := s.OpenStream()
		if err != nil {
			fmt.Fprintf(st, "open failed: %v", err)
			return
		}
		back.Write([]byte("hello"))
		n, err := back.Read(make([]byte, 16))
		switch {
		case err == yamux.ErrConnectionReset:
			st.Write([]byte("reset"))
		case err != nil:
			fmt.Fprintf(st, "error: %v", err)
		default:
			fmt.Fprintf(st, "data: %d", n)
		}
	case "goaway":
		s.GoAway()
		st.Write([]byte("ok\n"))
		io.Copy(st, r)
	case "ping":
		if _, err := s.Ping(); err != nil {
			fmt.Fprintf(st, "ping failed: %v", err)
			return
		}
		st.Write([]byte("pong"))
	case "streams":
		fmt.Fprintf(st, "%d", s.NumStreams())
	case "closeconn":
		s.Close()
	default:
		runCommand(cmd, r, st)
	}
}

// The commands both protocols serve; `w` ends the stream when it returns.
func runCommand(cmd []string, r io.Reader, w io.Writer) {
	switch cmd[0] {
	case "echo":
		buf := make([]byte, 32*1024)
		for {
			n, err := r.Read(buf)
			if n > 0 {
				if _, werr := w.Write(buf[:n]); werr != nil {
					return
				}
				if f, ok := w.(http.Flusher); ok {
					f.Flush()
				}
			}
			if err != nil {
				return
			}
		}
	case "sink":
		n, _ := io.Copy(io.Discard, r)
		fmt.Fprintf(w, "%d", n)
	case "send":
		if len(cmd) < 2 {
			return
		}
		total, _ := strconv.Atoi(cmd[1])
		buf := make([]byte, 16*1024)
		for sent := 0; sent < total; {
			n := len(buf)
			if total-sent < n {
				n = total - sent
			}
			for i := 0; i < n; i++ {
				buf[i] = byte((sent + i) % 251)
			}
			if _, err := w.Write(buf[:n]); err != nil {
				return
			}
			sent += n
		}
	}
}

// ---- h2mux ----

type flushWriter struct {
	w http.ResponseWriter
}

func (f flushWriter) Write(b []byte) (int, error) {
	n, err := f.w.Write(b)
	f.w.(http.Flusher).Flush()
	return n, err
}

func (f flushWriter) Flush() {}

func serveH2(conn net.Conn) {
	h2s := &http2.Server{}
	h2s.ServeConn(conn, &http2.ServeConnOpts{Handler: http.HandlerFunc(func(w http.ResponseWriter, req *http.Request) {
		if req.Method != http.MethodConnect {
			w.WriteHeader(http.StatusMethodNotAllowed)
			return
		}
		w.WriteHeader(http.StatusOK)
		w.(http.Flusher).Flush()
		r := bufio.NewReader(req.Body)
		line, err := r.ReadString('\n')
		if err != nil {
			return
		}
		cmd := strings.Fields(line)
		if len(cmd) == 0 {
			return
		}
		if cmd[0] == "closeconn" {
			conn.Close()
			return
		}
		runCommand(cmd, r, flushWriter{w})
	})})
}
