// The command mode of the server (-commands), for the yamux and h2mux
// session tests: each connection starts with one mode byte,
//
//	'm'  the multiplexed carrier as in the default mode (preface, padding),
//	     protocol 1 a yamux server and protocol 2 an HTTP/2 server whose
//	     streams each run one command
//	'b'  reads the client's first yamux frame header, answers a header of
//	     version 1
//	'o'  the same, then a data frame header of 16 MiB on stream 1
//	'v'  the same, then an ACK and two data frames of 200 KiB on stream 1
//	'f'  the same, then an ACK, a million pings without reading the
//	     answers, and "done" with FIN on stream 1
//	'r'  resets the client's first stream without acknowledging it (as a
//	     server after go-away refuses a stream), then acknowledges the
//	     second and resets it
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
package main

import (
	"bufio"
	"encoding/binary"
	"fmt"
	"io"
	"net"
	"net/http"
	"strconv"
	"strings"

	"github.com/hashicorp/yamux"
	"golang.org/x/net/http2"
)

// The session kinds of the command mode.
var commandSessions = map[byte]func(net.Conn){
	1: commandYamux,
	2: commandH2,
}

func serveCommands(c net.Conn) {
	mode := make([]byte, 1)
	if _, err := io.ReadFull(c, mode); err != nil {
		c.Close()
		return
	}
	switch mode[0] {
	case 'm':
		serveCarrier(c, commandSessions)
	case 'b', 'o', 'v', 'f':
		defer c.Close()
		hostile(c, mode[0])
	case 'r':
		defer c.Close()
		refuseThenReset(c)
	default:
		c.Close()
	}
}

func header(version, typ byte, flags uint16, id, length uint32) []byte {
	h := make([]byte, 12)
	h[0] = version
	h[1] = typ
	binary.BigEndian.PutUint16(h[2:], flags)
	binary.BigEndian.PutUint32(h[4:], id)
	binary.BigEndian.PutUint32(h[8:], length)
	return h
}

// The client's frames, their payloads skipped: the first SYN is reset
// unacknowledged, the second acknowledged and then reset.
func refuseThenReset(c net.Conn) {
	syns := 0
	for syns < 2 {
		h := make([]byte, 12)
		if _, err := io.ReadFull(c, h); err != nil {
			return
		}
		id := binary.BigEndian.Uint32(h[4:])
		if h[1] == 0 {
			if _, err := io.CopyN(io.Discard, c, int64(binary.BigEndian.Uint32(h[8:]))); err != nil {
				return
			}
		}
		if binary.BigEndian.Uint16(h[2:])&1 == 0 {
			continue
		}
		syns++
		if syns == 1 {
			c.Write(header(0, 1, 8, id, 0))
		} else {
			c.Write(header(0, 1, 2, id, 0))
			c.Write(header(0, 1, 8, id, 0))
		}
	}
	io.Copy(io.Discard, c)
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

func commandYamux(conn net.Conn) {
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
		go commandStream(s, st)
	}
}

func commandStream(s *yamux.Session, st *yamux.Stream) {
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

func commandH2(conn net.Conn) {
	h2s := newH2Server()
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
