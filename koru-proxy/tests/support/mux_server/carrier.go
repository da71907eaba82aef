package main

import (
	"bufio"
	"net"
	"sync"
	"time"
)

// carrierConn is how the server reads and writes a multiplexed carrier. The
// session libraries write each frame by itself (smux one write per frame,
// yamux the header and the payload apart, HTTP/2 through a 4 KiB buffer) and
// read headers of a few bytes at a time; on a carrier of 64 busy streams
// that is a system call or two per frame. Here reads come out of a large
// buffer, and writes are copied into a pending buffer that one goroutine
// writes out, so the frames queued while it writes go out together. A
// writer waits while more than carrierPending bytes are pending, so the
// carrier's back-pressure still reaches the streams.
type carrierConn struct {
	net.Conn
	r *bufio.Reader

	mu      sync.Mutex
	cond    *sync.Cond
	pending []byte
	err     error
	closing bool
	drained chan struct{}
}

const (
	carrierReadBuffer = 256 << 10
	carrierPending    = 1 << 20
	// How long a closing carrier waits for its pending bytes to go out.
	carrierLinger = 2 * time.Second
)

func newCarrierConn(c net.Conn) *carrierConn {
	cc := &carrierConn{Conn: c, r: bufio.NewReaderSize(c, carrierReadBuffer), drained: make(chan struct{})}
	cc.cond = sync.NewCond(&cc.mu)
	go cc.flushLoop()
	return cc
}

func (c *carrierConn) Read(b []byte) (int, error) { return c.r.Read(b) }

func (c *carrierConn) Write(b []byte) (int, error) {
	c.mu.Lock()
	defer c.mu.Unlock()
	for c.err == nil && !c.closing && len(c.pending) > 0 && len(c.pending)+len(b) > carrierPending {
		c.cond.Wait()
	}
	if c.err != nil {
		return 0, c.err
	}
	if c.closing {
		return 0, net.ErrClosed
	}
	c.pending = append(c.pending, b...)
	c.cond.Broadcast()
	return len(b), nil
}

func (c *carrierConn) flushLoop() {
	defer close(c.drained)
	var out []byte
	for {
		c.mu.Lock()
		for c.err == nil && len(c.pending) == 0 && !c.closing {
			c.cond.Wait()
		}
		if c.err != nil || len(c.pending) == 0 {
			c.mu.Unlock()
			return
		}
		out, c.pending = c.pending, out[:0]
		c.cond.Broadcast()
		c.mu.Unlock()
		if _, err := c.Conn.Write(out); err != nil {
			c.mu.Lock()
			c.err = err
			c.cond.Broadcast()
			c.mu.Unlock()
			return
		}
	}
}

// Close sends what is pending (waiting at most carrierLinger), then closes.
func (c *carrierConn) Close() error {
	c.mu.Lock()
	already := c.closing
	c.closing = true
	c.cond.Broadcast()
	c.mu.Unlock()
	if !already {
		select {
		case <-c.drained:
		case <-time.After(carrierLinger):
		}
	}
	return c.Conn.Close()
}
