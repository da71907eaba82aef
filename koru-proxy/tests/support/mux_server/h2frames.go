package main

// The benchmark's h2mux carriers (-plain mode) are served by this frame
// loop on the HTTP/2 framer and header codec of golang.org/x/net/http2
// instead of its Server. The Server hands every frame between goroutines
// (a reader, the serving loop and a writer started per DATA frame larger
// than its 4 KiB write buffer, each waiting for the other), which caps one
// connection at about 40,000 frames a second each way: at the 16 KiB DATA
// frames the client allows, below what one plain connection carries. Here
// the reader applies each frame itself and a stream's writer puts its DATA
// frames on the carrier directly. The wire is the same: the settings the
// Server sends (a 4 MiB stream window, a 16 MiB connection window, 250
// streams, 1 MiB frames), a 200 answer to each CONNECT, flow control both
// ways, PING answers, GOAWAY closing the connection once its streams are
// done. The tests keep the Server (-plain is the benchmark's flag).

import (
	"bytes"
	"encoding/binary"
	"errors"
	"io"
	"log"
	"net"
	"net/http"
	"sync"

	"golang.org/x/net/http2"
	"golang.org/x/net/http2/hpack"
)

const (
	framesStreamWindow     = 4 << 20
	framesConnectionWindow = 16 << 20
	framesMaxStreams       = 250
	framesMaxReadFrame     = 1 << 20
	// Received bytes are given back to the client's windows in steps of
	// this much (or when a stream's body ends).
	framesCreditStep = 256 << 10
)

var errStreamReset = errors.New("h2: stream reset")

// Received payloads of up to framesPooledSize bytes wait for their reader
// in pooled buffers: a fresh allocation for every frame kept the carrier's
// reader busy in the collector and in the kernel's zeroing of new pages.
const framesPooledSize = 16 << 10

var framesPool = sync.Pool{New: func() any { return new([framesPooledSize]byte) }}

type framesChunk struct {
	b    []byte
	pool *[framesPooledSize]byte // given back once b is read, or nil
}

func (c framesChunk) release() {
	if c.pool != nil {
		framesPool.Put(c.pool)
	}
}

type framesConn struct {
	conn net.Conn
	fr   *http2.Framer

	wmu sync.Mutex // one frame at a time on the carrier
	enc *hpack.Encoder
	hb  bytes.Buffer

	mu          sync.Mutex // the connection's state; taken before a stream's
	cond        *sync.Cond // writers waiting for the connection's window
	sendWindow  int64      // the client's connection window
	initWindow  int64      // the client's initial stream window
	maxFrame    int64
	streams     map[uint32]*framesStream
	credit      int64 // received bytes read or dropped, not given back yet
	goingAway   bool
	dead        bool
	lastStream  uint32
	openStreams int
	accepted    int  // streams served
	sentGoAway  bool // our GOAWAY went out (-goaway): later streams go unseen
}

type framesStream struct {
	c  *framesConn
	id uint32

	mu        sync.Mutex
	cond      *sync.Cond // its reader and writer wait here
	window    int64      // the client's window for this stream
	in        []framesChunk
	inEOF     bool
	reset     bool
	credit    int64 // bytes read, not given back to the stream's window yet
	sentEnd   bool
	recvEnded bool
	abandoned bool // its handler is done: what still comes is dropped
}

func serveH2Frames(c net.Conn) {
	preface := make([]byte, len(http2.ClientPreface))
	if _, err := io.ReadFull(c, preface); err != nil || string(preface) != http2.ClientPreface {
		return
	}
	fc := &framesConn{conn: c, sendWindow: 65535, initWindow: 65535, maxFrame: 16384,
		streams: map[uint32]*framesStream{}}
	fc.cond = sync.NewCond(&fc.mu)
	fc.fr = http2.NewFramer(c, c)
	fc.fr.ReadMetaHeaders = hpack.NewDecoder(4096, nil)
	fc.fr.SetMaxReadFrameSize(framesMaxReadFrame)
	fc.enc = hpack.NewEncoder(&fc.hb)
	defer fc.close()
	err := fc.write(func() error {
		err := fc.fr.WriteSettings(
			http2.Setting{ID: http2.SettingMaxFrameSize, Val: framesMaxReadFrame},
			http2.Setting{ID: http2.SettingMaxConcurrentStreams, Val: framesMaxStreams},
			http2.Setting{ID: http2.SettingMaxHeaderListSize, Val: 1 << 20},
			http2.Setting{ID: http2.SettingInitialWindowSize, Val: framesStreamWindow})
		if err != nil {
			return err
		}
		return fc.fr.WriteWindowUpdate(0, framesConnectionWindow-65535)
	})
	if err != nil {
		return
	}
	for {
		f, err := fc.fr.ReadFrame()
		if err != nil || !fc.apply(f) {
			return
		}
	}
}

func (fc *framesConn) write(op func() error) error {
	fc.wmu.Lock()
	defer fc.wmu.Unlock()
	return op()
}

func (fc *framesConn) close() {
	fc.mu.Lock()
	fc.dead = true
	for _, st := range fc.streams {
		st.mu.Lock()
		st.reset = true
		st.cond.Broadcast()
		st.mu.Unlock()
	}
	fc.cond.Broadcast()
	fc.mu.Unlock()
	fc.conn.Close()
}

func (fc *framesConn) stream(id uint32) *framesStream {
	fc.mu.Lock()
	defer fc.mu.Unlock()
	return fc.streams[id]
}

// apply handles one frame from the client; false ends the connection.
func (fc *framesConn) apply(f http2.Frame) bool {
	switch f := f.(type) {
	case *http2.SettingsFrame:
		if f.IsAck() {
			return true
		}
		fc.mu.Lock()
		f.ForeachSetting(func(s http2.Setting) error {
			switch s.ID {
			case http2.SettingInitialWindowSize:
				delta := int64(s.Val) - fc.initWindow
				fc.initWindow = int64(s.Val)
				for _, st := range fc.streams {
					st.mu.Lock()
					st.window += delta
					st.cond.Broadcast()
					st.mu.Unlock()
				}
			case http2.SettingMaxFrameSize:
				fc.maxFrame = int64(s.Val)
			}
			return nil
		})
		fc.mu.Unlock()
		return fc.write(func() error { return fc.fr.WriteSettingsAck() }) == nil
	case *http2.WindowUpdateFrame:
		if f.StreamID == 0 {
			fc.mu.Lock()
			fc.sendWindow += int64(f.Increment)
			fc.cond.Broadcast()
			fc.mu.Unlock()
		} else if st := fc.stream(f.StreamID); st != nil {
			st.mu.Lock()
			st.window += int64(f.Increment)
			st.cond.Broadcast()
			st.mu.Unlock()
		}
	case *http2.PingFrame:
		if !f.IsAck() {
			return fc.write(func() error { return fc.fr.WritePing(true, f.Data) }) == nil
		}
	case *http2.MetaHeadersFrame:
		return fc.open(f)
	case *http2.DataFrame:
		fc.receive(f)
	case *http2.RSTStreamFrame:
		if st := fc.stream(f.StreamID); st != nil {
			st.mu.Lock()
			st.reset = true
			st.cond.Broadcast()
			st.mu.Unlock()
			fc.forget(st)
		}
	case *http2.GoAwayFrame:
		fc.mu.Lock()
		fc.goingAway = true
		done := fc.openStreams == 0
		fc.mu.Unlock()
		return !done
	}
	return true
}

// open answers a CONNECT with 200 and serves the stream; other requests get 405.
func (fc *framesConn) open(f *http2.MetaHeadersFrame) bool {
	id := f.StreamID
	status := "200"
	if f.PseudoValue("method") != http.MethodConnect {
		status = "405"
	}
	fc.mu.Lock()
	if id <= fc.lastStream || id%2 == 0 {
		fc.mu.Unlock()
		return false
	}
	fc.lastStream = id
	if fc.sentGoAway {
		// Above the GOAWAY's last stream id: ignored, as the client knows
		// (its DATA is dropped and the window given back).
		fc.mu.Unlock()
		return true
	}
	st := &framesStream{c: fc, id: id, window: fc.initWindow, inEOF: f.StreamEnded(), recvEnded: f.StreamEnded()}
	st.cond = sync.NewCond(&st.mu)
	goAway := false
	if status == "200" {
		fc.streams[id] = st
		fc.openStreams++
		fc.accepted++
		if goAwayAfter > 0 && fc.accepted == goAwayAfter {
			// The open streams go on; the carrier closes once they are done.
			goAway, fc.sentGoAway, fc.goingAway = true, true, true
		}
	}
	accepted := fc.accepted
	fc.mu.Unlock()
	err := fc.write(func() error {
		fc.hb.Reset()
		fc.enc.WriteField(hpack.HeaderField{Name: ":status", Value: status})
		err := fc.fr.WriteHeaders(http2.HeadersFrameParam{StreamID: id, BlockFragment: fc.hb.Bytes(),
			EndHeaders: true, EndStream: status != "200"})
		if err == nil && goAway {
			err = fc.fr.WriteGoAway(id, http2.ErrCodeNo, nil)
		}
		return err
	})
	if err != nil {
		return false
	}
	if goAway {
		log.Printf("h2mux go-away after %d streams", accepted)
	}
	if status == "200" {
		go serveStream(st)
	}
	return true
}

func (fc *framesConn) receive(f *http2.DataFrame) {
	n := int64(f.Header().Length)
	st := fc.stream(f.StreamID)
	if st != nil {
		st.mu.Lock()
		if st.reset || st.recvEnded || st.abandoned {
			st.mu.Unlock()
			st = nil
		}
	}
	if st == nil {
		// Nobody reads it: the connection's window gets it back at once.
		fc.giveBack(nil, n, 0)
		return
	}
	// The padding is nobody's to read.
	pad := n - int64(len(f.Data()))
	st.credit += pad
	if d := f.Data(); len(d) > 0 {
		var c framesChunk
		if len(d) <= framesPooledSize {
			c.pool = framesPool.Get().(*[framesPooledSize]byte)
			c.b = c.pool[:copy(c.pool[:], d)]
		} else {
			c.b = append([]byte(nil), d...)
		}
		st.in = append(st.in, c)
	}
	ended := f.StreamEnded()
	if ended {
		st.inEOF = true
		st.recvEnded = true
	}
	done := ended && st.sentEnd
	st.cond.Broadcast()
	st.mu.Unlock()
	fc.giveBack(nil, pad, 0)
	if done {
		fc.forget(st)
	}
}

// giveBack counts `conn` bytes for the connection's window and `stream`
// for st's, sending WINDOW_UPDATEs in steps.
func (fc *framesConn) giveBack(st *framesStream, conn, stream int64) {
	var connInc uint32
	fc.mu.Lock()
	fc.credit += conn
	if fc.credit >= framesCreditStep {
		connInc, fc.credit = uint32(fc.credit), 0
	}
	fc.mu.Unlock()
	if connInc == 0 && stream == 0 {
		return
	}
	go fc.write(func() error {
		if connInc > 0 {
			if err := fc.fr.WriteWindowUpdate(0, connInc); err != nil {
				return err
			}
		}
		if stream > 0 {
			return fc.fr.WriteWindowUpdate(st.id, uint32(stream))
		}
		return nil
	})
}

func (fc *framesConn) forget(st *framesStream) {
	fc.mu.Lock()
	defer fc.mu.Unlock()
	if fc.streams[st.id] != st {
		return
	}
	delete(fc.streams, st.id)
	fc.openStreams--
	if fc.goingAway && fc.openStreams == 0 {
		go fc.conn.Close()
	}
}

func (st *framesStream) Read(b []byte) (int, error) {
	st.mu.Lock()
	for len(st.in) == 0 && !st.inEOF && !st.reset {
		st.cond.Wait()
	}
	if len(st.in) == 0 {
		defer st.mu.Unlock()
		if st.inEOF && !st.reset {
			return 0, io.EOF
		}
		return 0, errStreamReset
	}
	n := 0
	for n < len(b) && len(st.in) > 0 {
		k := copy(b[n:], st.in[0].b)
		n += k
		if k == len(st.in[0].b) {
			st.in[0].release()
			st.in[0] = framesChunk{}
			st.in = st.in[1:]
		} else {
			st.in[0].b = st.in[0].b[k:]
		}
	}
	var streamInc int64
	st.credit += int64(n)
	if !st.recvEnded && st.credit >= framesCreditStep {
		streamInc, st.credit = st.credit, 0
	}
	st.mu.Unlock()
	st.c.giveBack(st, int64(n), streamInc)
	return n, nil
}

// Write sends DATA frames as the client's windows and frame size allow.
func (st *framesStream) Write(b []byte) (int, error) {
	fc := st.c
	written := 0
	var hdr [9]byte
	for len(b) > 0 {
		st.mu.Lock()
		for !st.reset && st.window <= 0 {
			st.cond.Wait()
		}
		if st.reset || st.sentEnd {
			st.mu.Unlock()
			return written, errStreamReset
		}
		n := int64(len(b))
		if n > st.window {
			n = st.window
		}
		st.window -= n
		st.mu.Unlock()
		fc.mu.Lock()
		for !fc.dead && fc.sendWindow <= 0 {
			fc.cond.Wait()
		}
		if fc.dead {
			fc.mu.Unlock()
			return written, errStreamReset
		}
		take := n
		for _, limit := range []int64{fc.maxFrame, fc.sendWindow} {
			if take > limit {
				take = limit
			}
		}
		fc.sendWindow -= take
		fc.mu.Unlock()
		if take < n {
			st.mu.Lock()
			st.window += n - take
			st.mu.Unlock()
		}
		frameHeader(hdr[:], int(take), 0, st.id)
		err := fc.write(func() error {
			if _, err := fc.conn.Write(hdr[:]); err != nil {
				return err
			}
			_, err := fc.conn.Write(b[:take])
			return err
		})
		if err != nil {
			return written, err
		}
		written += int(take)
		b = b[take:]
	}
	return written, nil
}

// Close ends the stream's response body (DATA with END_STREAM). A request
// body still coming is declined (RST_STREAM NO_ERROR) and its bytes go
// back to the connection's window.
func (st *framesStream) Close() error {
	fc := st.c
	st.mu.Lock()
	if st.sentEnd || st.reset {
		st.mu.Unlock()
		return nil
	}
	st.sentEnd = true
	decline := !st.recvEnded
	var dropped int64
	if decline {
		st.abandoned = true
		for _, c := range st.in {
			dropped += int64(len(c.b))
			c.release()
		}
		st.in = nil
	}
	st.mu.Unlock()
	var hdr [9]byte
	frameHeader(hdr[:], 0, 0x1, st.id)
	err := fc.write(func() error {
		if _, err := fc.conn.Write(hdr[:]); err != nil {
			return err
		}
		if decline {
			return fc.fr.WriteRSTStream(st.id, http2.ErrCodeNo)
		}
		return nil
	})
	fc.giveBack(nil, dropped, 0)
	fc.forget(st)
	return err
}

func frameHeader(b []byte, length int, flags byte, stream uint32) {
	b[0], b[1], b[2] = byte(length>>16), byte(length>>8), byte(length)
	b[3] = 0 // DATA
	b[4] = flags
	binary.BigEndian.PutUint32(b[5:], stream&0x7fffffff)
}
